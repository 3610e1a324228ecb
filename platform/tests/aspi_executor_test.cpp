/*
 * Runs ExecuteAspiRequest against a recording layer and a fake clock, and checks the request block
 * it fills, the outcome it reports, how often it sleeps and when it aborts. Layer::Send sorts what
 * arrives by its command byte: an abort is noted with a copy of the block it names, and a command
 * is copied and then completed or left running. The fixture sets the fake clock before a test and
 * takes it away afterwards, so time-outs can be measured as a number of sleeps.
 */
#include "platform/aspi_executor.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <vector>

#include "platform/bytes.h"
#include "platform/clock.h"

namespace zql::platform {
namespace {

// A layer that records what it is sent, in order. A request it leaves running may be finished
// by the test later, as a layer finishes a request late.
struct Layer {
  // When true, the status is in the block before the submit call returns, so nothing is left to
  // poll for. When false, the block's status stays as it was and the caller gets `submitResult`.
  bool completes = true;
  uint8_t completeWith = srb::kStatusDone;
  uint32_t submitResult = srb::kStatusPending;
  std::vector<std::array<uint8_t, srb::kSize>> blocks;
  std::vector<const AspiRequest*> aborted;
  // The block and its data as the layer saw them at the abort: nothing was reused before it.
  std::vector<std::array<uint8_t, srb::kSize>> blockAtAbort;

  AspiSendCommandFn Send() {
    return [this](AspiRequest* r) -> uint32_t {
      if (r->bytes[srb::kCommand] == srb::kAbortRequest) {
        aborted.push_back(r->target);
        blockAtAbort.emplace_back();
        // Copied by value, because the pointer kept in `aborted` would show whatever a later
        // command writes into the same block.
        std::copy(std::begin(r->target->bytes), std::end(r->target->bytes), blockAtAbort.back().begin());
        r->SetStatus(srb::kStatusDone);
        return srb::kStatusDone;
      }
      blocks.emplace_back();
      std::copy(std::begin(r->bytes), std::end(r->bytes), blocks.back().begin());
      if (completes) r->SetStatus(completeWith);
      return completes ? completeWith : submitResult;
    };
  }
};

class AspiExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock = std::make_shared<FakeClock>();
    SetClock(clock);
  }
  void TearDown() override { SetClock(nullptr); }
  std::shared_ptr<FakeClock> clock;
  Layer layer;
  AspiRequest request;
};

TEST_F(AspiExecutorTest, TheRequestBlockCarriesTheCommand) {
  std::array<uint8_t, 12> cdb = {0xFF, 0x02};
  std::vector<uint8_t> data(16);
  request.bytes[100] = 0x5A;  // left over from an earlier request
  // Adapter 1, target 5, unit 2, then flags, command block, data, 16 bytes and 5 seconds; the
  // numbers differ so that swapped fields would show.
  AspiCommand command{1, 5, 2, srb::kFlagDataIn, cdb, data.data(), 16, 5};
  const AspiOutcome outcome = ExecuteAspiRequest(layer.Send(), request, command);
  EXPECT_EQ(outcome.status, srb::kStatusDone);
  EXPECT_FALSE(outcome.aborted);
  ASSERT_EQ(layer.blocks.size(), 1u);
  const auto& b = layer.blocks[0];
  EXPECT_EQ(b[srb::kCommand], 2);
  EXPECT_EQ(b[srb::kAdapter], 1);
  EXPECT_EQ(b[srb::kFlags], 0x08);
  EXPECT_EQ(b[srb::kTarget], 5);
  EXPECT_EQ(b[srb::kLun], 2);
  EXPECT_EQ(GetLe32(&b[srb::kDataLength]), 16u);
  EXPECT_EQ(b[srb::kSenseLength], 0);
  EXPECT_EQ(b[srb::kCdbLength], 12);
  EXPECT_EQ(b[srb::kCdb], 0xFF);
  EXPECT_EQ(b[srb::kCdb + 1], 0x02);
  EXPECT_EQ(b[100], 0) << "the block is cleared first";
  EXPECT_EQ(request.data, data.data());
  EXPECT_EQ(clock->SleepCalls(), 0u);
}

TEST_F(AspiExecutorTest, StatusesPollsAndTimeOuts) {
  // A time-out of 2 s costs 2000 sleeps, one per millisecond. With time-out 0 nothing sleeps, and
  // a request still running is aborted but reports the pending status of its submission, not the
  // aborted one.
  struct Case {
    const char* name;
    bool completes;
    uint8_t completeWith;
    uint32_t timeout;
    uint8_t status;
    bool aborted;
    uint64_t sleeps;
  } cases[] = {
      {"done", true, srb::kStatusDone, 5, srb::kStatusDone, false, 0},
      {"error status", true, srb::kStatusError, 5, srb::kStatusError, false, 0},
      {"never completes: 2 s of polls, then aborted", false, 0, 2, srb::kStatusAborted, true, 2000},
      {"time-out 0: the submit result at once", true, srb::kStatusDone, 0, srb::kStatusDone, false, 0},
      {"time-out 0 on a running request: aborted, not waited for", false, 0, 0, srb::kStatusPending, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Layer l;
    l.completes = c.completes;
    l.completeWith = c.completeWith;
    AspiRequest r;
    std::array<uint8_t, 12> cdb = {0x00};
    // The clock is shared by all the cases, so each one counts from its own start.
    const uint64_t before = clock->SleepCalls();
    const AspiOutcome outcome = ExecuteAspiRequest(l.Send(), r, {0, 0, 0, 0, cdb, nullptr, 0, c.timeout});
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.aborted, c.aborted);
    EXPECT_EQ(clock->SleepCalls() - before, c.sleeps);
    EXPECT_EQ(l.aborted.size(), c.aborted ? 1u : 0u);
    if (c.aborted && !l.aborted.empty()) {
      EXPECT_EQ(l.aborted[0], &r) << "the abort names the request's own block";
    }
  }
}

// The older library keeps one request block and one buffer for every command: a request that
// timed out is aborted before the next command fills the block again.
TEST_F(AspiExecutorTest, ATimedOutRequestIsAbortedBeforeItsBlockIsReused) {
  // The first command runs into its 1 s time-out; the second uses the same `request` and must find
  // the layer no longer holding it.
  layer.completes = false;
  std::array<uint8_t, 12> first = {0x28};
  std::vector<uint8_t> buffer(512);
  ExecuteAspiRequest(layer.Send(), request, {0, 3, 0, srb::kFlagDataIn, first, buffer.data(), 512, 1});
  ASSERT_EQ(layer.aborted.size(), 1u) << "aborted before the call returned";
  EXPECT_EQ(layer.blockAtAbort[0][srb::kCdb], 0x28) << "still the timed-out request's block at its abort";

  layer.completes = true;
  std::array<uint8_t, 12> second = {0x00};
  EXPECT_EQ(ExecuteAspiRequest(layer.Send(), request, {0, 3, 0, 0, second, nullptr, 0, 1}).status, srb::kStatusDone);
  ASSERT_EQ(layer.blocks.size(), 2u);
  EXPECT_EQ(layer.blocks[1][srb::kCdb], 0x00);
}

// The command block is 17 bytes long. It is refused with an error status before anything is
// submitted, not cut to fit.
TEST_F(AspiExecutorTest, ACommandBlockLongerThanItsFieldIsNotSent) {
  std::array<uint8_t, 17> cdb{};
  EXPECT_EQ(ExecuteAspiRequest(layer.Send(), request, {0, 0, 0, 0, cdb, nullptr, 0, 1}).status, srb::kStatusError);
  EXPECT_TRUE(layer.blocks.empty());
}

}  // namespace
}  // namespace zql::platform
