// tests/plugins/helper.cpp: a library that tarn_test_with_helper needs, sitting beside it.
#include <string>

extern "C" const char* tarn_test_helper_base_text();

extern "C" __attribute__((visibility("default"))) const char* tarn_test_helper_text() {
    static const std::string text = std::string("helper over ") + tarn_test_helper_base_text();
    return text.c_str();
}
