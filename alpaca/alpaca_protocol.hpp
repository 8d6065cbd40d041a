// SPDX-License-Identifier: MIT
// What every Alpaca request and response has: parameters (names in any
// casing, numbers with a '.' whatever the locale), the transaction numbers,
// the error numbers, and the JSON envelope of a 200 answer.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

#include "http_server.hpp"

namespace zanalpaca {

using Json = nlohmann::ordered_json;

// Error numbers of the Alpaca standard, and the server's own (0x500 to
// 0xFFF are the driver's).
namespace ascom {
constexpr int kNotImplemented = 0x400;
constexpr int kInvalidValue = 0x401;
constexpr int kValueNotSet = 0x402;
constexpr int kNotConnected = 0x407;
constexpr int kInvalidOperation = 0x40B;
constexpr int kActionNotImplemented = 0x40C;
// The camera failed: unplugged, not answering, or a USB error.
constexpr int kCameraFailed = 0x500;
// Another program holds the camera.
constexpr int kCameraInUse = 0x501;
// The camera is not attached (unplugged, not plugged in again yet).
constexpr int kCameraAbsent = 0x502;
}  // namespace ascom

// A request the server cannot take as Alpaca: answered with status 400 and
// `what()` as plain text.
class BadRequest : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An Alpaca error: answered with status 200 and the number and message in
// ErrorNumber and ErrorMessage.
class AlpacaError : public std::runtime_error {
 public:
  AlpacaError(int number, const std::string& message)
      : std::runtime_error(message), number_(number) {}
  int number() const noexcept { return number_; }

 private:
  int number_;
};

// The fields of a request, looked up by name in any casing.
class Parameters {
 public:
  // Throws BadRequest when a name comes twice.
  explicit Parameters(const Fields& fields);

  bool has(std::string_view name) const noexcept { return find(name) != nullptr; }
  // Each throws BadRequest when the field is missing or its text is not of
  // the type (Int32; a finite number; true or false in any casing).
  const std::string& text(std::string_view name) const;
  int32_t int32(std::string_view name) const;
  double number(std::string_view name) const;
  bool boolean(std::string_view name) const;
  // ClientTransactionID, or 0 when missing or not a UInt32, as the standard
  // asks of a server.
  uint32_t client_transaction_id() const noexcept;

 private:
  const std::string* find(std::string_view name) const noexcept;
  Fields fields_;  // names in lower case
};

// The numbers that tie an answer to its request.
struct Transaction {
  uint32_t client = 0;
  uint32_t server = 0;
};

// The next ServerTransactionID: 1 for the first answer, one step per answer.
uint32_t next_server_transaction_id() noexcept;

// A 200 answer: the envelope, with `value` when the member returns one and
// there is no error.
HttpResponse json_answer(const Transaction& transaction, const Json* value, int error_number = 0,
                         const std::string& error_message = "");
// The envelope's keys but Value, as one JSON object, for answers whose Value
// is streamed (images).
Json envelope(const Transaction& transaction, int error_number = 0,
              const std::string& error_message = "");
// JSON text that is valid whatever bytes a message holds.
std::string dump(const Json& json);

}  // namespace zanalpaca
