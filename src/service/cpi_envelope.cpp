// The reply envelope of a service call and the refusal's texts: pure rules
// over values, kept apart so that the fuzz build needs nothing else.
#include "service/cpi.hpp"

namespace kivo_assist::cpi {

std::string Refused::debug() const {
  if (is_network()) return "Network";
  std::string out = "Said(";
  codec::write_string(out, text);
  out.push_back(')');
  return out;
}

Outcome<codec::Json> read_envelope(std::string_view body) {
  Result<codec::Json> reply = codec::parse(body);
  if (!reply.ok()) return Refused::network();
  const codec::Json* code = reply->find_once("code");
  const codec::Json* data = reply->find_once("data");
  bool success = false;
  if (code != nullptr && code->is_integer()) {
    std::optional<std::int64_t> value = code->as_i64();
    success = value.has_value() && *value >= 1;
  }
  if (success) return data != nullptr ? *data : codec::Json::null();
  if (data != nullptr && data->is_string()) return Refused::said(data->text());
  return Refused::said("refused");
}

}  // namespace kivo_assist::cpi
