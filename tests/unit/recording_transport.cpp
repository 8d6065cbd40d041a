// SPDX-License-Identifier: MIT
#include "recording_transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <sstream>

#include "last_error.h"

namespace zantest {
namespace {

// Replaces WriteFile and ReadFile with functions that log the call and then answer it from a
// script. Both look first in their own queue, oldest outcome first, then ask the outcome source if
// one is set, and otherwise fall back to a default. Scripts, source and log live in one static
// object, so a test resets it first, scripts next, and runs the library last.
struct TransportState {
  std::vector<Call> calls;
  std::deque<Outcome> writes;
  std::deque<Outcome> reads;
  OutcomeSource source;
};

TransportState& state() {
  static TransportState s;
  return s;
}

}  // namespace

// A word that is not hex makes std::stoul throw. The cast keeps the low eight bits, so "1FF"
// becomes 0xFF.
Bytes hex(const std::string& text) {
  Bytes out;
  std::istringstream in(text);
  std::string word;
  while (in >> word) out.push_back(static_cast<std::uint8_t>(std::stoul(word, nullptr, 16)));
  return out;
}

std::string to_hex(const Bytes& bytes) {
  std::string out;
  // Two digits, the blank and the terminating NUL fill this exactly.
  char piece[4];
  for (std::uint8_t b : bytes) {
    std::snprintf(piece, sizeof piece, "%02X ", b);
    out += piece;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

void transport_reset() { state() = TransportState{}; }
void script_write(Outcome outcome) { state().writes.push_back(std::move(outcome)); }
void script_read(Outcome outcome) { state().reads.push_back(std::move(outcome)); }
void set_outcome_source(OutcomeSource source) { state().source = std::move(source); }
// The reference is to the live log: a later transfer may move its elements, and a reset empties
// it.
const std::vector<Call>& calls() { return state().calls; }

}  // namespace zantest

using zantest::Call;
using zantest::Direction;
using zantest::Outcome;

extern "C" BOOL WriteFile(HANDLE zanHandle, UCHAR* packet, size_t length, ULONG* transferred,
                          void* dummy) {
  auto& s = zantest::state();
  Call call{Direction::write, zanHandle, packet, length, {}, dummy == nullptr};
  // Record what was sent; cap the copy so a bogus huge length cannot crash the test.
  if (packet != nullptr && length <= (1u << 20)) call.written.assign(packet, packet + length);
  s.calls.push_back(std::move(call));
  Outcome outcome;
  if (!s.writes.empty()) {
    outcome = std::move(s.writes.front());
    s.writes.pop_front();
  } else if (s.source) {
    outcome = s.source(Direction::write, length);
  }
  *transferred = static_cast<ULONG>(outcome.transferred < 0 ? length : outcome.transferred);
  zansdk_internal::set_last_error(outcome.ok ? 0 : outcome.error);
  return outcome.ok ? 1 : 0;
}

extern "C" BOOL ReadFile(HANDLE zanHandle, UCHAR* packet, size_t length, ULONG* transferred,
                         void* dummy) {
  auto& s = zantest::state();
  s.calls.push_back(Call{Direction::read, zanHandle, packet, length, {}, dummy == nullptr});
  Outcome outcome;
  // Turns the default of Outcome round for reads; an outcome from the queue or the source replaces
  // it whole.
  outcome.ok = false;
  if (!s.reads.empty()) {
    outcome = std::move(s.reads.front());
    s.reads.pop_front();
  } else if (s.source) {
    outcome = s.source(Direction::read, length);
  }
  if (outcome.data.size() > length) {
    ADD_FAILURE() << "scripted " << outcome.data.size() << " bytes for a read of " << length;
    outcome.data.resize(length);
  }
  // Bytes are delivered even when ok is false: a failed read scripted with 3 bytes fills 3,
  // reports 3 and returns 0.
  if (!outcome.data.empty()) std::memcpy(packet, outcome.data.data(), outcome.data.size());
  *transferred =
      static_cast<ULONG>(outcome.transferred < 0 ? outcome.data.size() : outcome.transferred);
  zansdk_internal::set_last_error(outcome.ok ? 0 : outcome.error);
  return outcome.ok ? 1 : 0;
}
