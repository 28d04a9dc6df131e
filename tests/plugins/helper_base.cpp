// tests/plugins/helper_base.cpp: the library the helper of tarn_test_with_helper needs itself.
extern "C" __attribute__((visibility("default"))) const char* tarn_test_helper_base_text() {
    return "helper base";
}
