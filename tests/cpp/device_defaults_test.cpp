// tests/cpp/device_defaults_test.cpp: the base defaults of the device interface and the
// ownership types that cross the plug-in boundary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "tarn/device.hpp"

namespace {

using tarn::BasicDeviceStatus;
using testing::InSequence;
using testing::Return;

// Checks what the base device class does by itself and who owns a callback, a chunk and a device
// while they move. The mock stands in for the register, trigger and transfer calls, and its
// expectations fix their results and, where it matters, their order, so what the sync methods
// return comes from the base class's own code. The ownership tests count destructions or releases
// in variables of the test and compare the counts before and after a scope ends.
class MockDevice : public tarn::Device {
public:
    MOCK_METHOD(BasicDeviceStatus, set_register, (std::uint32_t, std::uint32_t, std::uint32_t), (override));
    MOCK_METHOD(BasicDeviceStatus, send_registers, (), (override));
    MOCK_METHOD(std::uint32_t, get_register, (std::uint32_t), (override));
    MOCK_METHOD(BasicDeviceStatus, read_registers, (), (override));
    MOCK_METHOD(BasicDeviceStatus, trigger, (std::uint32_t, std::int32_t), (override));
    MOCK_METHOD(std::uint64_t, write, (std::uint32_t, std::uint64_t, std::uint8_t*), (override));
    MOCK_METHOD(std::uint64_t, read, (std::uint32_t, std::uint64_t, std::uint8_t*), (override));
};

// The two statuses differ so that the result tells them apart: Success can come only from
// send_registers, which shows that the Failure of set_register neither stops the send nor reaches
// the caller.
TEST(DeviceDefaults, SetRegisterSyncIgnoresSetResultAndReturnsSendResult) {
    MockDevice device;
    InSequence order;
    EXPECT_CALL(device, set_register(1, 2, 3)).WillOnce(Return(BasicDeviceStatus::Failure));
    EXPECT_CALL(device, send_registers()).WillOnce(Return(BasicDeviceStatus::Success));
    EXPECT_EQ(device.set_register_sync(1, 2, 3), BasicDeviceStatus::Success);
}

TEST(DeviceDefaults, GetRegisterSyncReadsThenGets) {
    MockDevice device;
    InSequence order;
    EXPECT_CALL(device, read_registers()).WillOnce(Return(BasicDeviceStatus::Success));
    EXPECT_CALL(device, get_register(7)).WillOnce(Return(42u));
    EXPECT_EQ(device.get_register_sync(7), std::optional<std::uint32_t>(42u));
}

TEST(DeviceDefaults, GetRegisterSyncSkipsGetWhenReadFails) {
    MockDevice device;
    EXPECT_CALL(device, read_registers()).WillOnce(Return(BasicDeviceStatus::Failure));
    // Named without arguments, the method matches a call with any address, so one call with any
    // value fails the test.
    EXPECT_CALL(device, get_register).Times(0);
    EXPECT_EQ(device.get_register_sync(7), std::nullopt);
}

TEST(DeviceDefaults, OptionalOperationsAreEmpty) {
    MockDevice device;
    EXPECT_EQ(device.get_status(), std::nullopt);
    EXPECT_EQ(device.get_info(), std::nullopt);
}

// Counts destructions of callback states, so a test can see exactly when one is released.
struct CountingReceiver {
    // Both pointers refer to locals of the test, which have to outlive the receiver because its
    // destructor still writes through one of them. The receiver stays in its unique_ptr and is not
    // moved itself, so one destruction means one released callback.
    int* destroyed;
    int* invoked;
    void operator()(tarn::StreamEvent&) { ++*invoked; }
    ~CountingReceiver() { ++*destroyed; }
};

// std::move is only a cast, and the default returns an empty optional without taking the callback.
// The caller therefore still owns it, which start_stream in read_stream.cpp relies on to tear down
// a queue the device did not keep.
TEST(DeviceDefaults, StartReadStreamLeavesTheCallbackUntouched) {
    MockDevice device;
    int destroyed = 0;
    int invoked = 0;
    auto callback = tarn::make_stream_callback(
        std::make_unique<CountingReceiver>(&destroyed, &invoked));
    EXPECT_FALSE(device.start_read_stream(0, std::move(callback), 0).has_value());
    EXPECT_TRUE(static_cast<bool>(callback));
    EXPECT_EQ(destroyed, 0);
    callback.reset();
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(invoked, 0);
}

TEST(StreamCallback, MoveTransfersOwnershipAndTheSourceReleasesNothing) {
    int destroyed = 0;
    int invoked = 0;
    {
        auto source = tarn::make_stream_callback(
            std::make_unique<CountingReceiver>(&destroyed, &invoked));
        tarn::StreamCallback target = std::move(source);
        EXPECT_FALSE(static_cast<bool>(source));
        tarn::StreamEvent event;
        target(event);
        EXPECT_EQ(invoked, 1);
        tarn::StreamCallback assigned = tarn::make_stream_callback(
            std::make_unique<CountingReceiver>(&destroyed, &invoked));
        // Two receivers share the counters. The one assigned held dies here, giving 1; the other,
        // passed from source through target, dies at the end of the block, giving 2.
        assigned = std::move(target);  // releases the state it held before
        EXPECT_EQ(destroyed, 1);
    }
    EXPECT_EQ(destroyed, 2);
}

// The chunk takes a plain function pointer, which can capture nothing, so the count lives at
// namespace scope and a test has to reset it first.
int released_count = 0;
void count_release(std::uint8_t* data) {
    ++released_count;
    delete[] data;
}

TEST(OwnedChunk, ReleasesExactlyOnceAcrossMoves) {
    released_count = 0;
    {
        tarn::StreamEvent event{tarn::OwnedChunk(&count_release, new std::uint8_t[4], 4)};
        tarn::OwnedChunk taken = std::move(std::get<tarn::OwnedChunk>(event));
        // A moved-from chunk is marked by its null data alone; its length still reads 4, so length
        // must not be used to tell whether a chunk is held.
        EXPECT_EQ(std::get<tarn::OwnedChunk>(event).data, nullptr);
        EXPECT_EQ(std::get<tarn::OwnedChunk>(event).length, 4u);
        EXPECT_EQ(taken.length, 4u);
        tarn::StreamEvent moved_event = std::move(event);
        EXPECT_EQ(released_count, 0);
    }
    EXPECT_EQ(released_count, 1);
}

TEST(DeviceDeleter, DeletesTheDeviceBeforeDroppingItsSharedReference) {
    struct Probe : MockDevice {
        std::weak_ptr<void> watched;
        bool* keep_alive_held_at_destruction = nullptr;
        // This body runs before the member watched is destroyed, so it can still ask whether the
        // shared reference is alive at that moment.
        ~Probe() override { *keep_alive_held_at_destruction = !watched.expired(); }
    };
    bool held = false;
    std::weak_ptr<int> watch;
    {
        auto keep_alive = std::make_shared<int>(1);
        watch = keep_alive;
        auto probe = std::make_unique<Probe>();
        probe->watched = keep_alive;
        probe->keep_alive_held_at_destruction = &held;
        // Moving keep_alive leaves the deleter with the sole strong reference. Were a copy left in
        // the local, held would be true whatever order the deleter used.
        tarn::DevicePtr owner(probe.release(), tarn::device_deleter{std::move(keep_alive)});
    }
    EXPECT_TRUE(held);
    EXPECT_TRUE(watch.expired());
}

}  // namespace
