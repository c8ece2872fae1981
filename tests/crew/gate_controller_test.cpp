// The session gate against an independent controller (tests/oracles/
// input_controller.py, python3-cryptography): the controller seals input wires and
// says what must come of them; this test runs each scenario through a real
// gate with a recording injector, and the controller opens the sealed state
// and ended wires and checks every result.
#include <gtest/gtest.h>

#include <charconv>
#include <cstdio>
#include <string>

#include "base/clock.hpp"
#include "base/codec.hpp"
#include "crew/gate.hpp"
#include "crew/recording_inject.hpp"
#include "support.hpp"

namespace kivo_assist {
namespace {

using codec::Json;

// Reads two hex digits per byte, so the output is half the string's length and an odd trailing
// digit is dropped; the controller's keys and sealed wires arrive in this form.
std::vector<std::uint8_t> unhex(const std::string& hex) {
  std::vector<std::uint8_t> out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i)
    std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, out[i], 16);
  return out;
}

// Writes each byte as two lowercase digits, high nibble first, e.g. 0xA7 becomes "a7", the form
// the controller reads wires back in.
std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Reads a named unsigned field that the scenario document is expected to carry.
std::uint64_t u64(const Json& object, std::string_view name) { return *object.find(name)->as_u64(); }

// The position of a word in kEndReasonWords is taken as the EndReason value, e.g. the word at
// index 2 gives EndReason 2; an unknown word gives nullopt.
std::optional<session::EndReason> reason_of(std::string_view word) {
  for (std::size_t i = 0; i < session::kEndReasonWords.size(); ++i)
    if (session::kEndReasonWords[i] == word) return static_cast<session::EndReason>(i);
  return std::nullopt;
}

// %.17g prints enough digits for the double to read back unchanged, so the controller compares
// exact coordinates; 0.1 is written as 0.10000000000000001.
void number(std::string& out, double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  out += buf;
}

// Encodes one injected intent as a JSON object tagged by "t"; the pointer kinds share one shape,
// and "b" is written only when a button is given, so a move never carries one.
void write_intent(std::string& out, const intents::Intent& intent) {
  auto pointer = [&](std::string_view t, double x, double y, std::optional<intents::Button> b) {
    out += "{\"t\":\"" + std::string(t) + "\",\"x\":";
    number(out, x);
    out += ",\"y\":";
    number(out, y);
    if (b) out += ",\"b\":\"" + std::string(intents::kButtonWords[static_cast<int>(*b)]) + "\"";
    out += "}";
  };
  if (auto* m = std::get_if<intents::Move>(&intent)) return pointer("move", m->x, m->y, std::nullopt);
  if (auto* p = std::get_if<intents::Press>(&intent)) return pointer("press", p->x, p->y, p->button);
  if (auto* r = std::get_if<intents::Release>(&intent)) return pointer("release", r->x, r->y, r->button);
  if (auto* c = std::get_if<intents::Click>(&intent)) return pointer("click", c->x, c->y, c->button);
  if (auto* w = std::get_if<intents::Wheel>(&intent)) {
    out += "{\"t\":\"wheel\",\"dx\":" + std::to_string(w->dx) + ",\"dy\":" + std::to_string(w->dy) + "}";
  } else if (auto* k = std::get_if<intents::Key>(&intent)) {
    out += "{\"t\":\"key\",\"code\":" + std::to_string(k->code) + ",\"mods\":[";
    for (std::size_t i = 0; i < k->mods.size(); ++i)
      out += (i ? ",\"" : "\"") + std::string(intents::kModifierWords[static_cast<int>(k->mods[i])]) + "\"";
    out += "]}";
  } else if (auto* t = std::get_if<intents::Text>(&intent)) {
    out += "{\"t\":\"text\",\"s\":";
    codec::write_string(out, t->s);
    out += "}";
  } else if (std::holds_alternative<intents::Lock>(intent)) {
    out += "{\"t\":\"lock\"}";
  } else {
    // Any intent kind not matched above is reported as "other".
    out += "{\"t\":\"other\"}";
  }
}

void write_event(std::string& out, const mouse::MouseEvent& e) {
  // Indexed by the event's kind, so this list must follow the kind enum's order.
  static constexpr const char* kKinds[] = {"move", "down", "up", "drag"};
  out += "{\"kind\":\"" + std::string(kKinds[static_cast<int>(e.kind)]) + "\",\"x\":";
  // Coordinates are cast to whole numbers, dropping any fraction.
  out += std::to_string(static_cast<long long>(e.x)) + ",\"y\":" + std::to_string(static_cast<long long>(e.y));
  out += ",\"clicks\":" + std::to_string(e.clicks) + ",\"b\":\"" +
         std::string(intents::kButtonWords[static_cast<int>(e.button)]) + "\"}";
}

// Runs one scenario; appends the JSON array of its step results to `out`.
void run_scenario(const Json& scenario, const envelope::Key& input_key, const envelope::Key& state_key,
                  double width, double height, std::string& out) {
  const Json& s = *scenario.find("session");
  const std::uint64_t start = u64(s, "now");
  const bool view_only = s.find("view_only")->as_bool();
  // The manual clock starts at the scenario's start time, so the session and the gate see the same
  // time.
  clock::testing::Manual time(start, 1'700'000'000'000);
  // Shared with the gate; only a "stop" step sets it.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  const bool attended = s.find("kind")->text() == "attended";
  session::Session clock_of_session = attended ? session::Session::attended(start, view_only)
                                               : session::Session::unattended(start, u64(s, "since_issue_ms"), view_only);
  session::Gate gate(input_key, state_key, clock_of_session, stop);
  auto hand = session::LocalHand::make();
  // A "touch" step reaches the gate only when the scenario attached the local hand here.
  if (s.find("local_hand")->as_bool()) gate.with_local_hand(hand);
  testing::RecordingInject injector(width, height);

  out += "[";
  bool first = true;
  for (const Json& step : scenario.find("steps")->items()) {
    const std::string& op = step.find("op")->text();
    // Counts taken before the step, so that each result lists only what this step injected and
    // posted.
    const std::size_t intents_before = injector.intents_seen.size();
    const std::size_t posted_before = injector.posted.size();
    std::optional<session::EndReason> reason;
    std::optional<envelope::Wire> wire;
    // A step's "now" moves the clock before its operation runs, keeping the clock in line with the
    // time passed to on_wire, tick or seal_state.
    if (const Json* now = step.find("now")) time.set_now(*now->as_u64());

    if (op == "wire") {
      reason = gate.on_wire(unhex(step.find("wire")->text()), u64(step, "now"), injector);
    } else if (op == "tick") {
      reason = gate.tick(u64(step, "now"));
    } else if (op == "touch") {
      hand.touched(u64(step, "now"));
    } else if (op == "stop") {
      stop->store(true, std::memory_order_release);
    } else if (op == "end") {
      gate.end(*reason_of(step.find("reason")->text()));
    } else if (op == "release_all") {
      injector.release_all();
    } else if (op == "state") {
      // A null field in the step becomes nullopt, so the sealed state leaves that part unset.
      std::optional<session::Gate::Permissions> permissions;
      if (const Json* p = step.find("permissions"); !p->is_null())
        permissions = session::Gate::Permissions{p->find("screen")->as_bool(), p->find("input")->as_bool()};
      std::optional<std::pair<double, double>> pointer;
      if (const Json* p = step.find("pointer"); !p->is_null())
        pointer = std::pair{*p->items()[0].as_double(), *p->items()[1].as_double()};
      std::optional<bool> secure;
      if (const Json* p = step.find("secure_input"); !p->is_null()) secure = p->as_bool();
      auto sealed = gate.seal_state(u64(step, "now"), permissions, pointer, secure);
      EXPECT_TRUE(sealed.ok());
      if (sealed.ok()) wire = *sealed;
    } else if (op == "ended") {
      auto sealed = gate.seal_ended(*reason_of(step.find("reason")->text()));
      EXPECT_TRUE(sealed.ok());
      if (sealed.ok()) wire = *sealed;
    } else {
      ADD_FAILURE() << "unknown step " << op;
    }

    // Each step yields one object: the end reason or null, the gate's opened value, the intents
    // and posted mouse events new since the step began, and any sealed wire in hex.
    out += first ? "{" : ",{";
    first = false;
    out += "\"reason\":";
    out += reason ? "\"" + std::string(session::word(*reason)) + "\"" : "null";
    out += ",\"opened\":" + std::to_string(gate.opened()) + ",\"injected\":[";
    for (std::size_t i = intents_before; i < injector.intents_seen.size(); ++i) {
      if (i != intents_before) out += ",";
      write_intent(out, injector.intents_seen[i]);
    }
    out += "],\"posted\":[";
    for (std::size_t i = posted_before; i < injector.posted.size(); ++i) {
      if (i != posted_before) out += ",";
      write_event(out, injector.posted[i]);
    }
    out += "],\"wire\":";
    out += wire ? "\"" + hex(*wire) + "\"" : "null";
    out += "}";
  }
  out += "]";
}

TEST(GateAgainstController, EveryScenarioEndsAsTheControllerExpects) {
  std::string doc;
  // The controller's "scenarios" mode prints one JSON document with both keys, the screen size and
  // the scenarios.
  ASSERT_EQ(testing::run_with_input(testing::python("input_controller.py") + " scenarios", "", doc), 0);
  auto parsed = codec::parse(doc);
  ASSERT_TRUE(parsed.ok()) << parsed.error().text;
  envelope::Key input_key, state_key;
  auto in = unhex(parsed->find("input_key")->text()), st = unhex(parsed->find("state_key")->text());
  // Both keys must be exactly 32 bytes before they are copied into the fixed-size keys.
  ASSERT_EQ(in.size(), 32u);
  ASSERT_EQ(st.size(), 32u);
  std::copy(in.begin(), in.end(), input_key.begin());
  std::copy(st.begin(), st.end(), state_key.begin());
  const double width = *parsed->find("width")->as_double(), height = *parsed->find("height")->as_double();

  const auto& scenarios = parsed->find("scenarios")->items();
  // At least ten scenarios are required, so a nearly empty document cannot pass.
  ASSERT_GE(scenarios.size(), 10u);
  std::string results = "[";
  for (std::size_t i = 0; i < scenarios.size(); ++i) {
    if (i) results += ",";
    // Scenarios run in the controller's order, each appending its step array to one JSON array.
    run_scenario(scenarios[i], input_key, state_key, width, height, results);
  }
  results += "]";

  std::string problems;
  // The controller's "check" mode reads all results from its input; it passes only if it exits
  // with 0 and prints nothing.
  EXPECT_EQ(testing::run_with_input(testing::python("input_controller.py") + " check", results, problems), 0);
  EXPECT_EQ(problems, "");
}

}  // namespace
}  // namespace kivo_assist
