// SPDX-License-Identifier: MIT
// The platform layer (discovery, handles, bulk transport) against a libusb
// test double; the command code is linked in for zanOpen's model query.
#include <dlfcn.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ZanSDK.h"
#include "fake_libusb.h"

namespace {

using fakeusb::BulkOutcome;
using fakeusb::bus;
using fakeusb::Device;
using fakeusb::device_of;
using fakeusb::transfers_on;
using Bytes = std::vector<std::uint8_t>;

// Runs the library's open, close, transfer and time limit calls against a fake libusb and checks
// what reached it. A test describes the attached devices in bus().devices or queues transfer
// outcomes in bus().scripted, calls the library, then reads the calls the fake recorded.
// fakeusb::reset() clears that shared record, but not what the library itself keeps: its context,
// its time limits and its table of open handles. Tests that set limits therefore close their
// handles and clear the default, and tests that need an untouched library run in a child process.
constexpr std::uint16_t camera_vendor = ZAN_USB_VENDOR_ID;
constexpr std::uint16_t camera_product = ZAN_USB_PRODUCT_ID;
constexpr int mib4 = 4194304;

Device camera() { return Device{camera_vendor, camera_product}; }
// Devices that share one identifier with the camera, and one that shares none.
Device same_vendor() {
  // Flipping the lowest bit gives a product number that differs from the camera's whatever that
  // number is.
  return Device{camera_vendor, static_cast<std::uint16_t>(camera_product ^ 1)};
}
Device same_product() {
  return Device{static_cast<std::uint16_t>(camera_vendor ^ 1), camera_product};
}
Device hub() { return Device{0x1d6b, 0x0002}; }

const Bytes model_query = {0xC0, 0x0E, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00};

// One slot past ZAN_MAX_CAMERAS catches a write past the host's array.
struct HandleArray {
  HANDLE slot[ZAN_MAX_CAMERAS + 1];
  // Fills the slots with distinct marker values, so that untouched_from can tell a slot zanOpen
  // wrote, even with null, from one it left alone.
  HandleArray() {
    for (int i = 0; i <= ZAN_MAX_CAMERAS; ++i)
      slot[i] = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(0xDEAD0000u + i));
  }
  // True if the slots from first to the extra one at the end still hold their markers. After
  // zanOpen returned n, untouched_from(n) shows that nothing was written behind the n handles.
  bool untouched_from(int first) const {
    for (int i = first; i <= ZAN_MAX_CAMERAS; ++i)
      if (slot[i] != reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(0xDEAD0000u + i)))
        return false;
    return true;
  }
};

// Turns the first n handles into positions in bus().devices, so a test can compare which cameras
// were opened and in which order. n must not exceed what zanOpen returned, as later slots hold
// markers and not handles.
std::vector<int> devices_behind(const HandleArray& a, int n) {
  std::vector<int> out;
  for (int i = 0; i < n; ++i) out.push_back(device_of(a.slot[i]));
  return out;
}

// The numbers from `from` up to but not including `to`: range(0, 20) ends with 19.
std::vector<int> range(int from, int to) {
  std::vector<int> out;
  for (int i = from; i < to; ++i) out.push_back(i);
  return out;
}

// Exactly one model query on an open handle: the header out, 2 bytes back.
void expect_one_model_query(HANDLE h) {
  // An ASSERT in a helper leaves the helper and not the calling test; here it keeps t[0] and t[1]
  // from being read when they do not exist.
  const auto t = transfers_on(h);
  ASSERT_EQ(t.size(), 2u) << "transfers on device " << device_of(h);
  EXPECT_EQ(t[0].endpoint, 0x01);
  EXPECT_EQ(t[0].sent, model_query);
  EXPECT_EQ(t[1].endpoint, 0x82);
  EXPECT_EQ(t[1].length, 2);
  for (const auto& call : t) {
    // Expects no time limit, so this helper suits handles opened while no default limit was set.
    EXPECT_EQ(call.timeout, 0u);
    EXPECT_TRUE(call.handle_was_open);
  }
}

// The list is released once, dropping its device references.
void expect_list_released() {
  // Needs exactly one zanOpen since the last fakeusb::reset(), because the fake counts the
  // releases of all calls.
  ASSERT_EQ(bus().frees.size(), 1u);
  EXPECT_TRUE(bus().frees[0].was_handed_out);
  // Releasing the list without dropping its references would keep the devices alive in libusb. An
  // opened handle holds a reference of its own.
  EXPECT_EQ(bus().frees[0].unref, 1);
}

// Base of the tests that go through zanOpen. The fake starts empty for each of them, and a close
// of a handle that was not open fails the test at its end, whatever the test itself looked at.
class Open : public ::testing::Test {
 protected:
  void SetUp() override { fakeusb::reset(); }
  void TearDown() override {
    EXPECT_EQ(bus().bad_closes, 0) << "closed a handle that was not open";
  }
};

TEST_F(Open, NoCameraLeavesTheArrayAlone) {
  for (const auto& devices :
       {std::vector<Device>{}, std::vector<Device>{hub(), same_vendor(), same_product()}}) {
    SCOPED_TRACE(devices.size());
    // The second round needs a clean record, or expect_list_released would count two releases.
    fakeusb::reset();
    bus().devices = devices;
    HandleArray handles;
    EXPECT_EQ(zanOpen(handles.slot), 0);
    EXPECT_TRUE(handles.untouched_from(0));
    EXPECT_TRUE(bus().open_attempts.empty());
    EXPECT_TRUE(bus().bulk.empty());
    expect_list_released();
  }
}

TEST_F(Open, OpensEveryCameraInListOrderAndQueriesEachOnce) {
  // The cameras sit at positions 1, 3 and 5, between devices that match in one identifier or in
  // none; both identifiers have to match.
  bus().devices = {hub(), camera(), same_vendor(), camera(), same_product(), camera()};
  HandleArray handles;
  ASSERT_EQ(zanOpen(handles.slot), 3);
  EXPECT_EQ(devices_behind(handles, 3), (std::vector<int>{1, 3, 5}));
  EXPECT_TRUE(handles.untouched_from(3));
  EXPECT_EQ(bus().open_attempts, (std::vector<int>{1, 3, 5}));
  for (int i = 0; i < 3; ++i) expect_one_model_query(handles.slot[i]);
  EXPECT_EQ(bus().bulk.size(), 6u) << "no transfer beyond the three model queries";
  EXPECT_TRUE(bus().closed.empty());
  expect_list_released();
}

TEST_F(Open, StopsAtTwentyCameras) {
  // One camera more than the array has room for.
  bus().devices.assign(21, camera());
  HandleArray handles;
  ASSERT_EQ(zanOpen(handles.slot), 20);
  EXPECT_EQ(devices_behind(handles, 20), range(0, 20));
  EXPECT_TRUE(handles.untouched_from(20));
  EXPECT_EQ(bus().open_attempts, range(0, 20)) << "the 21st camera must not be opened";
  for (int i = 0; i < 20; ++i) expect_one_model_query(handles.slot[i]);
  expect_list_released();
}

TEST_F(Open, CameraThatCannotBeOpenedIsSkippedAndNotCounted) {
  // 22 cameras less the two that fail leave exactly 20. The limit must count opened cameras, not
  // tried ones, or the last two would be missed.
  bus().devices.assign(22, camera());
  bus().devices[1].open_result = LIBUSB_ERROR_ACCESS;
  bus().devices[5].open_result = LIBUSB_ERROR_BUSY;
  HandleArray handles;
  ASSERT_EQ(zanOpen(handles.slot), 20);
  std::vector<int> expected = range(0, 22);
  // Erases the higher position first; erasing position 1 first would shift camera 5 to position 4.
  expected.erase(expected.begin() + 5);
  expected.erase(expected.begin() + 1);
  EXPECT_EQ(devices_behind(handles, 20), expected);
  EXPECT_TRUE(handles.untouched_from(20));
  EXPECT_EQ(bus().open_attempts, range(0, 22));
  // 20 opened cameras with two transfers each; the two that failed add none.
  EXPECT_EQ(bus().bulk.size(), 40u) << "only opened cameras are queried";
  expect_list_released();
}

TEST_F(Open, CameraWhoseModelQueryFailsStillCounts) {
  // Each camera fails its model query in another way, yet all four handles must reach the caller:
  // the query's outcome does not decide whether a camera counts.
  bus().devices = {camera(), camera(), camera(), camera()};
  bus().devices[0].query_result = LIBUSB_ERROR_IO;
  bus().devices[1].write_result = LIBUSB_ERROR_PIPE;  // stalled: the query never left
  bus().devices[2].model_reply = {};                  // answers with nothing
  bus().devices[3].query_result = LIBUSB_ERROR_NO_DEVICE;
  HandleArray handles;
  ASSERT_EQ(zanOpen(handles.slot), 4);
  EXPECT_EQ(devices_behind(handles, 4), range(0, 4));
  for (int i : {0, 2, 3}) expect_one_model_query(handles.slot[i]);
  // No answer can come to a query that moved no byte, so none is awaited.
  const auto stalled = transfers_on(handles.slot[1]);
  ASSERT_EQ(stalled.size(), 1u);
  EXPECT_EQ(stalled[0].endpoint, 0x01);
  EXPECT_EQ(stalled[0].sent, model_query);
  EXPECT_TRUE(bus().closed.empty());
}

TEST_F(Open, FailingDescriptorReadClosesWhatThisCallOpened) {
  // Camera 0 opens, 1 is refused, 2 is a hub, 3 opens, and reading the descriptor of 4 fails.
  // Camera 5 is therefore never tried, and 0 and 3 have to be closed again.
  bus().devices = {camera(), camera(), hub(), camera(), hub(), camera()};
  bus().devices[1].open_result = LIBUSB_ERROR_ACCESS;
  bus().devices[4].descriptor_result = LIBUSB_ERROR_IO;
  HandleArray handles;
  EXPECT_EQ(zanOpen(handles.slot), 0);
  EXPECT_EQ(bus().opened, (std::vector<int>{0, 3}));
  EXPECT_EQ(bus().open_attempts, (std::vector<int>{0, 1, 3})) << "enumeration stops at the failure";
  ASSERT_EQ(bus().closed.size(), 2u) << "both handles opened in this call must be closed";
  // A set, since the order in which the two are closed does not matter.
  std::set<int> closed;
  for (auto* h : bus().closed) closed.insert(h->device->index);
  EXPECT_EQ(closed, (std::set<int>{0, 3}));
  expect_list_released();
}

TEST_F(Open, FailingFirstDescriptorOpensNothing) {
  // The failing device is a hub, not a camera. Even so the whole call gives 0 and the camera
  // behind it is not tried.
  bus().devices = {hub(), camera()};
  bus().devices[0].descriptor_result = LIBUSB_ERROR_OTHER;
  HandleArray handles;
  EXPECT_EQ(zanOpen(handles.slot), 0);
  EXPECT_TRUE(handles.untouched_from(0));
  EXPECT_TRUE(bus().open_attempts.empty());
  expect_list_released();
}

TEST_F(Open, DeviceListFailureGivesZero) {
  bus().devices = {camera()};
  bus().list_result_override = LIBUSB_ERROR_NO_MEM;
  HandleArray handles;
  EXPECT_EQ(zanOpen(handles.slot), 0);
  EXPECT_TRUE(handles.untouched_from(0));
  EXPECT_TRUE(bus().open_attempts.empty());
  // Passing null to the release is tolerated here, as is not releasing at all; any other pointer
  // fails.
  for (const auto& f : bus().frees)
    EXPECT_EQ(f.list, nullptr) << "freed a list libusb never handed out";
}

// The libusb context is process state: these run in a child process of their
// own, so their outcome does not depend on which tests ran before. The child
// reports through its exit status and stderr only, so it collects its failed
// checks and prints them there.
class OpenFreshProcessDeathTest : public Open {
 protected:
  // Runs body in a child process and passes if the child exits with 0. A failed check inside body
  // is recorded in results, printed to stderr and turned into exit status 1, which the parent
  // reports. An ASSERT in body ends body alone, and its failure is still collected. Checks made on
  // another thread inside body are not collected, because the reporter intercepts the current
  // thread only.
  template <typename Body>
  static void in_fresh_process(Body body) {
    // The threadsafe style starts the test program anew for the child, instead of forking a
    // process in which earlier tests may have created the context already.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
          ::testing::TestPartResultArray results;
          {
            ::testing::ScopedFakeTestPartResultReporter collect(
                ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD,
                &results);
            fakeusb::reset();
            body();
          }
          int failed = 0;
          for (int i = 0; i < results.size(); ++i) {
            const auto& r = results.GetTestPartResult(i);
            // Successes can be recorded too; only failures, fatal or not, count towards the exit
            // status.
            if (!r.failed()) continue;
            ++failed;
            std::fprintf(stderr, "%s:%d: %s\n", r.file_name() ? r.file_name() : "?",
                         r.line_number(), r.message());
          }
          std::exit(failed == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
};

TEST_F(OpenFreshProcessDeathTest, FailedInitIsRetriedOnTheNextCall) {
  in_fresh_process([] {
    bus().devices = {camera()};
    // The first attempt to create a context fails and the second succeeds.
    bus().init_failures = 1;
    HandleArray handles;
    EXPECT_EQ(zanOpen(handles.slot), 0);
    EXPECT_EQ(bus().init_calls, 1);
    EXPECT_TRUE(bus().list_contexts.empty()) << "listed devices without a context";
    EXPECT_TRUE(handles.untouched_from(0));

    EXPECT_EQ(zanOpen(handles.slot), 1);
    // Two attempts in all: the failure of the first call must not be remembered as final.
    EXPECT_EQ(bus().init_calls, 2);
    ASSERT_EQ(bus().contexts_created.size(), 1u);
    ASSERT_EQ(bus().list_contexts.size(), 1u);
    // The list must be asked for with the context the retry created.
    EXPECT_EQ(bus().list_contexts[0], bus().contexts_created[0]);
    EXPECT_EQ(device_of(handles.slot[0]), 0);
  });
}

TEST_F(OpenFreshProcessDeathTest, TwoCallsShareOneContextAndGiveFreshHandles) {
  in_fresh_process([] {
    bus().devices = {camera(), hub(), camera()};
    HandleArray first, second;
    ASSERT_EQ(zanOpen(first.slot), 2);
    ASSERT_EQ(zanOpen(second.slot), 2);
    // The second zanOpen reuses the context of the first.
    EXPECT_EQ(bus().init_calls, 1);
    ASSERT_EQ(bus().contexts_created.size(), 1u);
    EXPECT_NE(bus().contexts_created[0], nullptr);
    EXPECT_EQ(bus().list_contexts,
              (std::vector<libusb_context*>{bus().contexts_created[0], bus().contexts_created[0]}));
    EXPECT_EQ(devices_behind(first, 2), (std::vector<int>{0, 2}));
    EXPECT_EQ(devices_behind(second, 2), (std::vector<int>{0, 2}));
    const std::set<HANDLE> all{first.slot[0], first.slot[1], second.slot[0], second.slot[1]};
    // Opening the same two cameras twice gives 2 * 2 = 4 distinct handles, so closing one from the
    // first call leaves its twin from the second call open.
    EXPECT_EQ(all.size(), 4u) << "each call opens its own handles";
    for (HANDLE h : all) expect_one_model_query(h);
    EXPECT_TRUE(bus().closed.empty());
    EXPECT_EQ(bus().frees.size(), 2u);
  });
}

TEST_F(Open, CloseReleasesOnlyItsHandleAndSendsNothing) {
  bus().devices = {camera(), camera(), camera()};
  HandleArray handles;
  ASSERT_EQ(zanOpen(handles.slot), 3);
  // Drops the model queries of zanOpen, so that a transfer found below can only come from
  // zanClose.
  bus().bulk.clear();
  zanClose(handles.slot[1]);
  ASSERT_EQ(bus().closed.size(), 1u);
  EXPECT_EQ(bus().closed[0], handles.slot[1]);
  EXPECT_TRUE(bus().bulk.empty()) << "zanClose must not talk to the camera";

  // The others keep working.
  for (int i : {0, 2}) {
    // 71 is the model number in the fake's default reply. A fresh query on the neighbours shows
    // that their handles are still open.
    EXPECT_EQ(zanGetCameraModel(handles.slot[i]), 71);
    const auto t = transfers_on(handles.slot[i]);
    ASSERT_EQ(t.size(), 2u);
    EXPECT_TRUE(t[0].handle_was_open && t[1].handle_was_open);
  }
  zanClose(handles.slot[0]);
  zanClose(handles.slot[2]);
  EXPECT_EQ(bus().closed.size(), 3u);
}

// ---- Bulk transport ----

class Transport : public ::testing::Test {
 protected:
  void SetUp() override { fakeusb::reset(); }
  // A handle made by hand that never passed through zanOpen. The transfer calls take it all the
  // same, and with no setting of its own it transfers without a time limit.
  libusb_device_handle device{nullptr, true};
  HANDLE h = &device;
};

TEST_F(Transport, FakeLibusbIsTheOneInUse) {
  // RTLD_NOLOAD gives a handle only if the library is already in the process, so null shows that
  // the real one was not loaded alongside the fake.
  EXPECT_EQ(dlopen("libusb-1.0.so.0", RTLD_NOW | RTLD_NOLOAD), nullptr)
      << "the real libusb is loaded into this test";
}

// One scripted libusb outcome and what the caller must see of it. The result follows libusb's code
// and not the byte count: a short transfer succeeds, while a timeout after 3 bytes fails and still
// reports the 3.
struct SmallTransferCase {
  const char* what;
  BulkOutcome libusb;
  BOOL result;
  ULONG transferred;
};

TEST_F(Transport, OneBulkTransferWhoseResultIsLibusbs) {
  const SmallTransferCase cases[] = {
      {"full", {0, 8, true}, 1, 8},
      {"short but successful", {0, 3, true}, 1, 3},
      {"stall", {LIBUSB_ERROR_PIPE, 0, true}, 0, 0},
      {"timeout after some bytes", {LIBUSB_ERROR_TIMEOUT, 3, true}, 0, 3},
      {"failure before the transfer", {LIBUSB_ERROR_NO_DEVICE, 0, false}, 0, 0},
      {"other failure", {LIBUSB_ERROR_IO, 0, false}, 0, 0},
  };
  using Call = BOOL (*)(HANDLE, UCHAR*, size_t, ULONG*, void*);
  // The same cases run in both directions. Bit 7 of a USB endpoint address marks the direction
  // towards the host, hence 0x82 for reading and 0x01 for writing.
  const struct {
    Call call;
    unsigned char endpoint;
  } sides[] = {{WriteFile, 0x01}, {ReadFile, 0x82}};
  int marker;
  for (const auto& side : sides) {
    // The last parameter must make no difference, whether null or not.
    for (void* dummy : {static_cast<void*>(nullptr), static_cast<void*>(&marker)}) {
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.what) + (side.endpoint == 0x01 ? " write" : " read") +
                     (dummy ? " with dummy" : ""));
        fakeusb::reset();
        bus().scripted.push_back(c.libusb);
        UCHAR packet[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        // Starts with garbage, so the cases that expect 0 show that the count is written on
        // failure too.
        ULONG transferred = 0xDEADBEEF;
        EXPECT_EQ(side.call(h, packet, sizeof packet, &transferred, dummy), c.result);
        EXPECT_EQ(transferred, c.transferred);
        ASSERT_EQ(bus().bulk.size(), 1u);
        const auto& t = bus().bulk[0];
        EXPECT_EQ(t.handle, &device);
        EXPECT_EQ(t.endpoint, side.endpoint);
        EXPECT_EQ(t.data, packet) << "the caller's buffer goes to libusb";
        EXPECT_EQ(t.length, 8);
        EXPECT_EQ(t.timeout, 0u);
        // The code is passed on unchanged, and is 0 after a success, short or full.
        EXPECT_EQ(zanGetLastError(), c.libusb.result) << "libusb's code is the cause";
      }
    }
  }
}

// A length of 0 is not skipped: it still reaches libusb as a single transfer, in both directions.
TEST_F(Transport, ZeroLengthIsOneZeroLengthTransfer) {
  UCHAR packet[1] = {0};
  for (auto call : {WriteFile, ReadFile}) {
    fakeusb::reset();
    bus().scripted.push_back({0, 0, true});
    ULONG transferred = 7;
    EXPECT_EQ(call(h, packet, 0, &transferred, nullptr), 1);
    EXPECT_EQ(transferred, 0u);
    ASSERT_EQ(bus().bulk.size(), 1u);
    EXPECT_EQ(bus().bulk[0].length, 0);
  }
}

TEST_F(Transport, LengthBeyondInt32IsRefusedWithoutATransfer) {
  UCHAR packet[16] = {0};
  // libusb takes the length as an int. 0x80000000 is the first value that does not fit; 0xFFFFFFFF
  // would turn into -1, and so would SIZE_MAX.
  for (size_t length : {size_t{0x80000000u}, size_t{0xFFFFFFFFu}, SIZE_MAX}) {
    for (auto call : {WriteFile, ReadFile}) {
      SCOPED_TRACE(length);
      fakeusb::reset();
      ULONG transferred = 0xDEADBEEF;
      EXPECT_EQ(call(h, packet, length, &transferred, nullptr), 0);
      // The count is set to 0 even though nothing was sent to libusb.
      EXPECT_EQ(transferred, 0u);
      EXPECT_TRUE(bus().bulk.empty());
      EXPECT_EQ(zanGetLastError(), ZAN_ERROR_INVALID_ARGUMENT);
    }
  }
}

TEST_F(Transport, LargestWriteIsOneTransfer) {
  // The fake does not touch the data, so a small buffer stands in for 2 GiB.
  UCHAR packet[16] = {0};
  // 0x7FFFFFFF is the largest int. A write of that length goes out whole, whereas ReadFile splits
  // long reads into 4 MiB pieces.
  bus().scripted.push_back({0, 0x7FFFFFFF, true});
  ULONG transferred = 0;
  EXPECT_EQ(WriteFile(h, packet, 0x7FFFFFFF, &transferred, nullptr), 1);
  EXPECT_EQ(transferred, 0x7FFFFFFFu);
  ASSERT_EQ(bus().bulk.size(), 1u);
  EXPECT_EQ(bus().bulk[0].length, 0x7FFFFFFF);
  EXPECT_EQ(bus().bulk[0].data, packet);
}

// Long reads: consecutive 4 MiB transfers into consecutive parts of the
// caller's buffer, ending at the first short one.
struct ChunkedReadCase {
  // Also becomes part of the test's name, so it has to be unique and made of letters and digits.
  const char* name;
  size_t length;
  std::vector<BulkOutcome> libusb;  // missing entries: each chunk moves in full
  std::vector<int> chunks;          // lengths asked of libusb, in order
  BOOL result;
  ULONG transferred;
};

// Lets GoogleTest print a failing case by its name instead of dumping its bytes.
std::ostream& operator<<(std::ostream& os, const ChunkedReadCase& c) { return os << c.name; }

class ChunkedRead : public Transport, public ::testing::WithParamInterface<ChunkedReadCase> {};

TEST_P(ChunkedRead, SplitsIntoBoundedTransfers) {
  const ChunkedReadCase& c = GetParam();
  std::vector<UCHAR> buffer(c.length + 1);
  for (size_t i = 0; i < c.chunks.size(); ++i) {
    // Queues one outcome for each expected chunk: the case's own first, then full transfers. In
    // OneByteOver4MiB the case names none, so 4194304 and 1 bytes are queued.
    if (i < c.libusb.size())
      bus().scripted.push_back(c.libusb[i]);
    else
      bus().scripted.push_back({0, c.chunks[i], true});
  }
  ULONG transferred = 0xDEADBEEF;
  EXPECT_EQ(ReadFile(h, buffer.data(), c.length, &transferred, nullptr), c.result);
  EXPECT_EQ(transferred, c.transferred);
  // Catches a read that goes on after a short or failed chunk as well as one that stops early.
  ASSERT_EQ(bus().bulk.size(), c.chunks.size());
  size_t offset = 0;
  for (size_t i = 0; i < c.chunks.size(); ++i) {
    const auto& t = bus().bulk[i];
    EXPECT_EQ(t.length, c.chunks[i]) << "chunk " << i;
    // Each chunk must start where the previous one was to end. For 4 MiB + 1 the second chunk has
    // length 1 and starts 4194304 bytes into the buffer.
    EXPECT_EQ(t.data, buffer.data() + offset) << "chunk " << i;
    EXPECT_EQ(t.endpoint, 0x82);
    EXPECT_EQ(t.timeout, 0u);
    offset += static_cast<size_t>(c.chunks[i]);
  }
}

std::vector<int> full_chunks(int n) { return std::vector<int>(static_cast<size_t>(n), mib4); }
// Takes its own copy of the list and appends one shorter chunk, as for a length that is no
// multiple of 4 MiB.
std::vector<int> with_last(std::vector<int> chunks, int last) {
  chunks.push_back(last);
  return chunks;
}

// The cases cover lengths around multiples of 4 MiB, then early ends, then failures. An exact
// multiple has no empty chunk at its end: 8 MiB is two transfers. The count adds up what all
// chunks moved, including the failing one: 4194304 bytes and then an overflow after 512 give
// 4194816 with result 0. A chunk that is short without an error ends the read with result 1, even
// if it moved nothing.
INSTANTIATE_TEST_SUITE_P(
    Transport, ChunkedRead,
    ::testing::Values(
        ChunkedReadCase{"OneByte", 1, {}, {1}, 1, 1},
        ChunkedReadCase{"Exactly4MiB", mib4, {}, {mib4}, 1, mib4},
        ChunkedReadCase{"OneByteOver4MiB", mib4 + 1, {}, with_last(full_chunks(1), 1), 1, mib4 + 1},
        ChunkedReadCase{"Exactly8MiB", 2 * mib4, {}, full_chunks(2), 1, 2 * mib4},
        ChunkedReadCase{"TenMiBAndABit",
                        2 * mib4 + 2097152 + 123,
                        {},
                        with_last(full_chunks(2), 2097152 + 123),
                        1,
                        2 * mib4 + 2097152 + 123},
        ChunkedReadCase{"Frame32MiB", 33554432, {}, full_chunks(8), 1, 33554432},
        ChunkedReadCase{"ShortFirstChunkEndsTheRead", 33554432, {{0, 1000, true}}, {mib4}, 1, 1000},
        ChunkedReadCase{"NothingInFirstChunk", 33554432, {{0, 0, true}}, {mib4}, 1, 0},
        ChunkedReadCase{"ShortSecondChunkEndsTheRead",
                        3 * mib4,
                        {{0, mib4, true}, {0, 1000, true}},
                        full_chunks(2),
                        1,
                        mib4 + 1000},
        ChunkedReadCase{"ShortLastChunk",
                        2 * mib4 + 10,
                        {{0, mib4, true}, {0, mib4, true}, {0, 9, true}},
                        with_last(full_chunks(2), 10),
                        1,
                        2 * mib4 + 9},
        ChunkedReadCase{"FailingChunkCountsItsBytes",
                        3 * mib4,
                        {{0, mib4, true}, {LIBUSB_ERROR_OVERFLOW, 512, true}},
                        full_chunks(2),
                        0,
                        mib4 + 512},
        ChunkedReadCase{"FailingChunkThatMovedNothing",
                        33554432,
                        {{0, mib4, true}, {0, mib4, true}, {LIBUSB_ERROR_NO_DEVICE, 0, false}},
                        full_chunks(3),
                        0,
                        2 * mib4},
        ChunkedReadCase{"FailingFirstChunk", 33554432, {{LIBUSB_ERROR_IO, 0, false}}, {mib4}, 0, 0},
        ChunkedReadCase{"FailingShortLastChunk",
                        mib4 + 100,
                        {{0, mib4, true}, {LIBUSB_ERROR_PIPE, 50, true}},
                        with_last(full_chunks(1), 100),
                        0,
                        mib4 + 50}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Transport, LargestReadStartsWithABoundedChunk) {
  // The fake does not touch the data and ends the read at once.
  UCHAR packet[16] = {0};
  // Moving 0 bytes makes the first chunk a short one, so the read stops before it could run past
  // the 16 bytes.
  bus().scripted.push_back({0, 0, true});
  ULONG transferred = 5;
  EXPECT_EQ(ReadFile(h, packet, 0x7FFFFFFF, &transferred, nullptr), 1);
  EXPECT_EQ(transferred, 0u);
  ASSERT_EQ(bus().bulk.size(), 1u);
  EXPECT_EQ(bus().bulk[0].length, mib4);
  EXPECT_EQ(bus().bulk[0].data, packet);
}

// ---- Time limits ----

// The time limit of one 8-byte WriteFile on `handle`, as libusb received it.
unsigned int limit_seen(HANDLE handle) {
  UCHAR packet[8] = {};
  ULONG transferred = 0;
  // Counts first, so this also works when earlier transfers are still on record.
  const size_t before = bus().bulk.size();
  (void)WriteFile(handle, packet, sizeof packet, &transferred, nullptr);
  EXPECT_EQ(bus().bulk.size(), before + 1);
  // If nothing was recorded, gives a value that no test here sets as a limit instead of reading
  // the back of an empty list.
  return bus().bulk.empty() ? ~0u : bus().bulk.back().timeout;
}

// Limits are process state: every test closes the handles it opened.
TEST_F(Open, TimeLimitReachesEveryTransferOnItsHandleOnly) {
  bus().devices = {camera(), camera()};
  HandleArray handles;
  ASSERT_EQ(zanOpen(handles.slot), 2);
  HANDLE h = handles.slot[0], other = handles.slot[1];
  // The call answers 1 when it took the setting and 0 when it refused it.
  ASSERT_EQ(zanSetTimeout(h, 1500), 1u);
  EXPECT_EQ(zanGetLastError(), 0);

  bus().bulk.clear();
  // Long enough for three full chunks, to show that the limit goes with every chunk and not just
  // the first.
  std::vector<UCHAR> buffer(3 * static_cast<size_t>(mib4));
  ULONG transferred = 0;
  UCHAR packet[8] = {};
  bus().scripted.push_back({0, 8, true});
  EXPECT_EQ(WriteFile(h, packet, sizeof packet, &transferred, nullptr), 1);
  for (int i = 0; i < 3; ++i) bus().scripted.push_back({0, mib4, true});
  EXPECT_EQ(ReadFile(h, buffer.data(), buffer.size(), &transferred, nullptr), 1);
  bus().scripted.push_back({0, 8, true});
  EXPECT_EQ(WriteFile(other, packet, sizeof packet, &transferred, nullptr), 1);
  // One write, three read chunks and one write on the other handle; the first four belong to h.
  ASSERT_EQ(bus().bulk.size(), 5u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(bus().bulk[i].timeout, 1500u) << "transfer " << i;
  EXPECT_EQ(bus().bulk[4].timeout, 0u) << "another handle keeps no limit";

  // A transfer that runs out of time in the middle of a long read.
  bus().scripted.push_back({0, mib4, true});
  bus().scripted.push_back({LIBUSB_ERROR_TIMEOUT, 1024, true});
  EXPECT_EQ(ReadFile(h, buffer.data(), buffer.size(), &transferred, nullptr), 0);
  // The full first chunk and the part of the second that arrived in time: 4194304 + 1024 =
  // 4195328. The third chunk is not tried.
  EXPECT_EQ(transferred, static_cast<ULONG>(mib4 + 1024));
  EXPECT_EQ(zanGetLastError(), ZAN_ERROR_TIMEOUT);

  // 0 means no limit again.
  ASSERT_EQ(zanSetTimeout(h, 0), 1u);
  EXPECT_EQ(limit_seen(h), 0u);
  zanClose(h);
  zanClose(other);
}

// Only a handle that zanOpen handed out and that is still open takes a
// setting: any other pointer used to take a slot for the life of the process.
TEST_F(Open, OnlyAnOpenHandleFromZanOpenTakesALimit) {
  bus().devices = {camera(), camera()};
  HandleArray handles;
  ASSERT_EQ(zanOpen(handles.slot), 2);
  // These are plain pointers, so `closed` keeps its value after zanClose and can be offered to the
  // library again.
  HANDLE open = handles.slot[0], closed = handles.slot[1];
  ASSERT_EQ(zanSetTimeout(open, 300), 1u);
  zanClose(closed);
  // A zanOpen that returns 0 closes what it opened, and the host learns of
  // no handle, even if the array holds one.
  fakeusb::bus().devices = {camera(), hub()};
  // The camera at position 0 is opened before the descriptor at position 1 fails, so the call has
  // to close it again.
  fakeusb::bus().devices[1].descriptor_result = LIBUSB_ERROR_IO;
  HandleArray failed;
  ASSERT_EQ(zanOpen(failed.slot), 0);
  libusb_device_handle never_opened{nullptr, true};

  const struct {
    const char* what;
    HANDLE handle;
  } cases[] = {
      {"closed by zanClose", closed},
      {"closed by the zanOpen that opened it", failed.slot[0]},
      {"a libusb handle zanOpen never saw", &never_opened},
      {"not a handle at all", reinterpret_cast<HANDLE>(std::uintptr_t{0x1234})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clearing a limit with 0 is refused on such a handle just as setting one is.
    for (ULONG msec : {500u, 0u}) {
      const size_t transfers = bus().bulk.size();
      EXPECT_EQ(zanSetTimeout(c.handle, msec), 0u);
      EXPECT_EQ(zanGetLastError(), ZAN_ERROR_INVALID_ARGUMENT);
      EXPECT_EQ(bus().bulk.size(), transfers) << "zanSetTimeout made a transfer";
    }
    // Transfers on it carry no limit (the library checks no handle there).
    EXPECT_EQ(limit_seen(c.handle), 0u);
  }
  EXPECT_EQ(limit_seen(open), 300u) << "the open handle kept its own";

  // Refusals take nothing: a default limit still reaches a camera opened
  // after thousands of them (the table was full after 256).
  std::vector<libusb_device_handle> strays(4000, libusb_device_handle{nullptr, true});
  // The strays have 4000 different addresses, so a table that stored refused handles would fill
  // up.
  for (auto& stray : strays) ASSERT_EQ(zanSetTimeout(&stray, 100), 0u);
  bus().devices = {camera()};
  // A null handle sets the default, which the handles of later zanOpen calls take over.
  ASSERT_EQ(zanSetTimeout(nullptr, 250), 1u);
  HandleArray later;
  ASSERT_EQ(zanOpen(later.slot), 1);
  // The default is cleared before the checks, so the 250 seen below is what the new handle got
  // when it was opened.
  ASSERT_EQ(zanSetTimeout(nullptr, 0), 1u);
  EXPECT_EQ(zanGetLastError(), 0);
  const auto query = transfers_on(later.slot[0]);
  ASSERT_EQ(query.size(), 2u);
  EXPECT_EQ(query[0].timeout, 250u);
  EXPECT_EQ(query[1].timeout, 250u);
  EXPECT_EQ(limit_seen(later.slot[0]), 250u);
  zanClose(later.slot[0]);
  zanClose(open);
}

// Every open handle has its slot, the default limit lives in it, and a
// handle whose neighbours were closed is still found. In a fresh process, so
// that the table starts empty.
TEST_F(OpenFreshProcessDeathTest, TheTableHoldsEveryOpenHandleAndNoMore) {
  in_fresh_process([] {
    // The number of handles the library can have open at once; the arithmetic below depends on it.
    constexpr size_t kTable = 1024;
    bus().devices.assign(ZAN_MAX_CAMERAS, camera());
    std::vector<HANDLE> open;
    // Opens 20 at a time while a whole batch fits: 51 rounds give 1020 handles, and a further 20
    // would exceed 1024.
    while (open.size() + ZAN_MAX_CAMERAS <= kTable) {
      HandleArray handles;
      ASSERT_EQ(zanOpen(handles.slot), ZAN_MAX_CAMERAS);
      open.insert(open.end(), handles.slot, handles.slot + ZAN_MAX_CAMERAS);
    }
    // Each its own limit, but every third: limits and no limits mixed.
    auto limit_of = [](size_t i) { return i % 3 == 0 ? 0u : static_cast<ULONG>(1000 + i); };
    for (size_t i = 0; i < open.size(); ++i) ASSERT_EQ(zanSetTimeout(open[i], limit_of(i)), 1u);

    // The last slots go to the first cameras of the next call, with the
    // default limit; the others are closed again, with ZAN_ERROR_NO_ROOM.
    ASSERT_EQ(zanSetTimeout(nullptr, 900), 1u);
    const size_t closed_before = bus().closed.size();
    HandleArray last;
    // 1024 - 1020 = 4 slots are left for a call that finds 20 cameras.
    const int room = static_cast<int>(kTable - open.size());
    ASSERT_EQ(zanOpen(last.slot), room);
    EXPECT_EQ(zanGetLastError(), ZAN_ERROR_NO_ROOM);
    // 20 - 4 = 16 cameras were opened without finding a slot and must not stay open, as the caller
    // never gets their handles.
    EXPECT_EQ(bus().closed.size() - closed_before, static_cast<size_t>(ZAN_MAX_CAMERAS - room));
    for (int i = 0; i < room; ++i) {
      EXPECT_EQ(limit_seen(last.slot[i]), 900u);
      open.push_back(last.slot[i]);
    }
    // Tried with a default limit and without one: an open handle needs a slot even if it has no
    // limit.
    for (ULONG msec : {900u, 0u}) {
      ASSERT_EQ(zanSetTimeout(nullptr, msec), 1u);
      HandleArray none;
      EXPECT_EQ(zanOpen(none.slot), 0) << "a full table, default limit " << msec;
      EXPECT_EQ(zanGetLastError(), ZAN_ERROR_NO_ROOM);
    }

    // Close every other handle: the ones left are still found, each with
    // its own limit, and the freed slots take new handles.
    std::vector<HANDLE> kept;
    std::vector<ULONG> kept_limit;
    for (size_t i = 0; i < open.size(); ++i) {
      // Closes the 512 handles at even positions, which leaves gaps all over the table for the
      // lookups to cope with.
      if (i % 2 == 0) {
        zanClose(open[i]);
        EXPECT_EQ(zanSetTimeout(open[i], 5), 0u);
      } else {
        kept.push_back(open[i]);
        // The first 1020 handles were given limit_of(i); the last 4 took the default of 900 when
        // they were opened.
        kept_limit.push_back(i < kTable - room ? limit_of(i) : 900u);
      }
    }
    ASSERT_EQ(zanSetTimeout(nullptr, 700), 1u);
    // Fills the gaps again: 25 rounds of 20 bring the 512 kept handles to 1012, and another round
    // would pass 1024.
    while (kept.size() + ZAN_MAX_CAMERAS <= kTable) {
      HandleArray handles;
      ASSERT_EQ(zanOpen(handles.slot), ZAN_MAX_CAMERAS);
      for (int i = 0; i < ZAN_MAX_CAMERAS; ++i) {
        kept.push_back(handles.slot[i]);
        kept_limit.push_back(700);
      }
    }
    // Old and new handles are checked together, so a new one that overwrote a neighbour's slot or
    // inherited the limit of a closed handle shows up.
    for (size_t i = 0; i < kept.size(); ++i) ASSERT_EQ(limit_seen(kept[i]), kept_limit[i]) << i;
    for (HANDLE h : kept) zanClose(h);
  });
}

// Setting and clearing one handle's limit while another handle transfers
// never changes the limit of the other's transfers.
TEST_F(Open, AnotherHandlesLimitNeverReachesThisOne) {
  bus().devices = {camera(), camera()};
  HandleArray handles;
  ASSERT_EQ(zanOpen(handles.slot), 2);
  HANDLE mine = handles.slot[0], theirs = handles.slot[1];
  // With 0, a limit leaking in from the other handle would show; with 700, a lost limit would show
  // as well.
  for (ULONG own : {0u, 700u}) {
    SCOPED_TRACE(own);
    ASSERT_EQ(zanSetTimeout(mine, own), 1u);
    bus().bulk.clear();
    std::atomic<bool> done{false};
    std::atomic<unsigned> rounds{0};
    // This thread sets limits and makes no transfers, so the fake's list of transfers is filled by
    // the main thread alone.
    std::thread other([&] {
      // Starts at 1, so that every round first sets a real limit and then takes it away.
      for (ULONG i = 1; !done; ++i) {
        (void)zanSetTimeout(theirs, i);
        (void)zanSetTimeout(theirs, 0);
        ++rounds;
      }
    });
    // The writes overlap the other thread's changes however the two are
    // scheduled: they start once it runs and go on until it made 100 more.
    while (rounds == 0) std::this_thread::yield();
    const unsigned before = rounds;
    UCHAR packet[8] = {};
    ULONG transferred = 0;
    // Both conditions have to be met before the loop ends: at least 20000 writes, and at least 100
    // more rounds of the other thread.
    for (int i = 0; i < 20000 || rounds < before + 100; ++i)
      (void)WriteFile(mine, packet, sizeof packet, &transferred, nullptr);
    done = true;
    // The join has to come before any check that can leave the test, since destroying a running
    // std::thread ends the program.
    other.join();
    size_t wrong = 0;
    // Counts the mismatches instead of checking each call, which could print thousands of
    // failures.
    for (const auto& call : bus().bulk) wrong += call.timeout != own;
    EXPECT_EQ(wrong, 0u);
  }
  ASSERT_EQ(zanSetTimeout(mine, 0), 1u);
  zanClose(mine);
  zanClose(theirs);
}

TEST_F(Open, DefaultLimitReachesTheModelQueryAndLaterOpensOnly) {
  bus().devices = {camera(), camera()};
  HandleArray before;
  ASSERT_EQ(zanOpen(before.slot), 2);
  // Set between two zanOpen calls on the same cameras, so `before` has no limit and `limited` has
  // 2000.
  ASSERT_EQ(zanSetTimeout(nullptr, 2000), 1u);
  HandleArray limited;
  ASSERT_EQ(zanOpen(limited.slot), 2);
  for (int i = 0; i < 2; ++i) {
    const auto t = transfers_on(limited.slot[i]);
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].timeout, 2000u) << "the model query is limited too";
    EXPECT_EQ(t[1].timeout, 2000u);
  }
  // With the default cleared again, the 2000 seen below must have been stored with the handle.
  ASSERT_EQ(zanSetTimeout(nullptr, 0), 1u);
  bus().bulk.clear();
  EXPECT_EQ(zanGetCameraModel(limited.slot[0]), 71);
  EXPECT_EQ(zanGetCameraModel(before.slot[0]), 71);
  // Two transfers for each model query: entries 0 and 1 belong to limited.slot[0], entries 2 and 3
  // to before.slot[0].
  ASSERT_EQ(bus().bulk.size(), 4u);
  EXPECT_EQ(bus().bulk[0].timeout, 2000u) << "an open handle keeps the limit it was given";
  EXPECT_EQ(bus().bulk[2].timeout, 0u) << "a handle opened before the default has none";

  // zanClose forgets the setting.
  HANDLE closed = limited.slot[0];
  zanClose(closed);
  bus().bulk.clear();
  UCHAR packet[8] = {};
  ULONG transferred = 0;
  (void)WriteFile(closed, packet, sizeof packet, &transferred, nullptr);
  ASSERT_EQ(bus().bulk.size(), 1u);
  EXPECT_EQ(bus().bulk[0].timeout, 0u);
  for (int i = 0; i < 2; ++i) zanClose(before.slot[i]);
  zanClose(limited.slot[1]);
}

TEST_F(Open, LastErrorNamesTheFirstCameraThatCouldNotBeUsed) {
  // What is attached, how many cameras zanOpen should report and which error should remain
  // afterwards. list_result replaces the result of the device listing where it is not 0.
  struct Case {
    const char* what;
    std::vector<Device> devices;
    int opened;
    LONG error;
    long list_result = 0;
  };
  std::vector<Case> cases{
      {"all well", {camera(), hub(), camera()}, 2, 0},
      {"no camera", {hub()}, 0, 0},
      {"no permission", {camera(), camera(), camera()}, 1, LIBUSB_ERROR_ACCESS},
      {"query timed out", {camera(), camera()}, 2, LIBUSB_ERROR_TIMEOUT},
      {"descriptor failed", {camera(), hub()}, 0, LIBUSB_ERROR_IO},
      {"list failed", {camera()}, 0, LIBUSB_ERROR_NO_MEM, LIBUSB_ERROR_NO_MEM},
  };
  cases[2].devices[1].open_result = LIBUSB_ERROR_ACCESS;
  // The third camera fails with another code than the second, so the expected LIBUSB_ERROR_ACCESS
  // shows that the first cause is kept and not the last.
  cases[2].devices[2].open_result = LIBUSB_ERROR_BUSY;
  // A failed model query leaves its code behind although both cameras count as opened, so a
  // positive count does not imply an error of 0.
  cases[3].devices[0].query_result = LIBUSB_ERROR_TIMEOUT;
  cases[4].devices[1].descriptor_result = LIBUSB_ERROR_IO;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fakeusb::reset();
    bus().devices = c.devices;
    bus().list_result_override = c.list_result;
    HandleArray handles;
    // Kept in a variable because the loop below closes exactly that many handles. Left open, they
    // would go on holding slots in the library's table, which fakeusb::reset() does not empty.
    const int opened = zanOpen(handles.slot);
    EXPECT_EQ(opened, c.opened);
    EXPECT_EQ(zanGetLastError(), c.error);
    for (int i = 0; i < opened; ++i) zanClose(handles.slot[i]);
  }
}

}  // namespace
