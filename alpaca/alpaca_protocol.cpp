// SPDX-License-Identifier: MIT
#include "alpaca_protocol.hpp"

#include <atomic>
#include <charconv>
#include <cmath>
#include <limits>

namespace zanalpaca {
namespace {

// Turns a request's raw fields into checked, typed values and builds the JSON answers that go
// back. Names are folded to lower case when stored and again at each lookup, so casing makes no
// difference. The readers for whole numbers, decimals and booleans share one text lookup and throw
// BadRequest for a missing or malformed value, while the client's transaction number falls back to
// 0 instead. Answers carry that number beside one from a process-wide atomic counter.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A whole-string integer in decimal, no sign but an optional '-'.
template <typename Integer>
bool parse_integer(const std::string& text, Integer& value) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  if (begin == end) return false;
  const auto [stop, error] = std::from_chars(begin, end, value);
  // Parsing stops at the first character that does not fit, so "12abc" leaves `stop` short of the
  // end and is refused. A value too large for Integer sets `error`, and "-1" fails for an unsigned
  // type.
  return error == std::errc() && stop == end;
}

std::atomic<uint32_t> g_server_transaction{0};

}  // namespace

Parameters::Parameters(const Fields& fields) {
  for (const auto& [name, value] : fields) {
    std::string key = lower(name);
    // The lookup sees the fields stored so far, so "Gain" followed by "gain" counts as a repeat.
    if (find(key)) throw BadRequest("parameter " + name + " given twice");
    fields_.emplace_back(std::move(key), value);
  }
}

const std::string* Parameters::find(std::string_view name) const noexcept {
  const std::string key = lower(name);
  for (const auto& field : fields_)
    if (field.first == key) return &field.second;
  return nullptr;
}

const std::string& Parameters::text(std::string_view name) const {
  const std::string* value = find(name);
  if (!value) throw BadRequest("missing parameter " + std::string(name));
  return *value;
}

int32_t Parameters::int32(std::string_view name) const {
  const std::string& value = text(name);
  int32_t result = 0;
  if (!parse_integer(value, result))
    throw BadRequest(std::string(name) + "=" + value + " is not a whole number (Int32)");
  return result;
}

double Parameters::number(std::string_view name) const {
  const std::string& value = text(name);
  double result = 0;
  const char* begin = value.data();
  const char* end = begin + value.size();
  const auto [stop, error] = std::from_chars(begin, end, result, std::chars_format::general);
  // from_chars accepts "inf" and "nan" as numbers, so the finite test has to refuse them
  // separately.
  if (value.empty() || error != std::errc() || stop != end || !std::isfinite(result))
    throw BadRequest(std::string(name) + "=" + value + " is not a number");
  return result;
}

bool Parameters::boolean(std::string_view name) const {
  const std::string value = lower(text(name));
  if (value == "true") return true;
  if (value == "false") return false;
  throw BadRequest(std::string(name) + "=" + text(name) + " is neither true nor false");
}

uint32_t Parameters::client_transaction_id() const noexcept {
  const std::string* value = find("clienttransactionid");
  uint32_t id = 0;
  if (!value || !parse_integer(*value, id)) return 0;
  return id;
}

uint32_t next_server_transaction_id() noexcept { return ++g_server_transaction; }

std::string dump(const Json& json) {
  // The replace handler puts U+FFFD in place of invalid UTF-8; the default handler would throw
  // instead.
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json envelope(const Transaction& transaction, int error_number, const std::string& error_message) {
  Json j = Json::object();
  j["ClientTransactionID"] = transaction.client;
  j["ServerTransactionID"] = transaction.server;
  j["ErrorNumber"] = error_number;
  j["ErrorMessage"] = error_message;
  return j;
}

HttpResponse json_answer(const Transaction& transaction, const Json* value, int error_number,
                         const std::string& error_message) {
  Json j = Json::object();
  // Json keeps insertion order, so Value comes first in the text; an error leaves it out even when
  // the caller passed one.
  if (value && error_number == 0) j["Value"] = *value;
  const Json rest = envelope(transaction, error_number, error_message);
  for (const auto& [key, item] : rest.items()) j[key] = item;
  HttpResponse response;
  response.content_type = "application/json";
  response.body = dump(j);
  return response;
}

}  // namespace zanalpaca
