/*
 * Each row pairs an edit of a valid JSON configuration with the verdict expected for the result. A
 * test copies its base document, lets the row's function change the copy, and compares the answer
 * with the row's text. refused_configs does this for the refused rows and adds the prefix the
 * helper puts before a reason. Texts with a repeated key stand apart as raw strings, because a
 * JSON object in memory holds one value per key and could not express them.
 */
#pragma once
// The configurations the helper's check refuses, and some it accepts: one
// table for the check itself and for every way a configuration reaches the
// core (a start, the controller's PUT /configs).

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovan::testing {

// One row holds one change, so a failure points at one rule. A row that needed two faults would
// not tell which of them the check saw.
struct ConfigCase {
  const char* what;
  // Edits its argument in place, so give it a fresh copy for each row; on a shared document the
  // changes of earlier rows would pile up and hide which one caused a refusal.
  std::function<void(nlohmann::json&)> change;  // applied to core_config()
  // The bare reason, without the "config rejected: " prefix, which is put before it where the
  // whole message is compared.
  const char* error;                            // nullptr: accepted
};

// Builds the table anew on each call and returns it by value. Most rows assume a base with a
// provider named tovan, as they alter only its path and leave the rest of that entry alone.
inline std::vector<ConfigCase> config_check_cases() {
  using J = nlohmann::json;
  // The node file's path, and a rule set's, set to `path`.
  auto node_file = [](std::string path) { return [path](J& j) { j["proxy-providers"]["tovan"]["path"] = path; }; };
  // Replaces the whole rule-providers object with a single provider x, unlike node_file, which
  // sets one key inside an existing entry. Nested braces whose inner lists are pairs starting with
  // a string become JSON objects, so the result is {"x":{"path":...}}.
  auto rule_file = [](std::string path) { return [path](J& j) { j["rule-providers"] = {{"x", {{"path", path}}}}; }; };
  // Accepted rows mark the edge of a rule next to the refused ones. For instance
  // "./rules/../../x.mrs" goes down one folder and up two, ending above the start, while
  // "./rules/../rules/x.mrs" ends one folder below it. Likewise COM followed by a superscript
  // digit is refused, but COM10 is an ordinary name. Lists are written with J::array so that the
  // outer level is an array whatever its elements look like.
  return {
      {"as built", [](J&) {}, nullptr},
      {"ipv6 loopback", [](J& j) { j["external-controller"] = "[::1]:9090"; }, nullptr},
      {"listener on loopback", [](J& j) { j["listeners"] = J::array({{{"listen", "127.0.0.1"}, {"port", 1}}}); }, nullptr},
      {"no bind-address", [](J& j) { j.erase("bind-address"); }, nullptr},
      {"controller on all", [](J& j) { j["external-controller"] = "0.0.0.0:9090"; }, "external-controller must listen on a loopback address"},
      {"controller port only", [](J& j) { j["external-controller"] = ":9090"; }, "external-controller must listen on a loopback address"},
      {"controller by name", [](J& j) { j["external-controller"] = "example.com:9090"; }, "external-controller must listen on a loopback address"},
      {"no controller", [](J& j) { j.erase("external-controller"); }, "external-controller must listen on a loopback address"},
      {"tls controller", [](J& j) { j["external-controller-tls"] = "0.0.0.0:9443"; }, "external-controller-tls is not allowed"},
      {"tunnel", [](J& j) { j["tunnels"] = J::array({{{"network", {"tcp"}}, {"address", "0.0.0.0:6553"}, {"target", "10.0.0.1:22"}}}); }, "tunnels is not allowed"},
      {"socks port", [](J& j) { j["socks-port"] = 7891; }, "socks-port is not allowed"},
      {"controller cors", [](J& j) { j["external-controller-cors"] = {{"allow-origins", {"*"}}}; }, "external-controller-cors is not allowed"},
      {"every built key", [](J& j) { j["listeners"] = J::array(); j["dns"] = {{"enable", true}}; j["tun"] = {{"enable", false}}; j["mixed-port"] = 1; }, nullptr},
      {"unix controller", [](J& j) { j["external-controller-unix"] = "/tmp/x.sock"; }, "external-controller-unix is not allowed"},
      {"empty secret", [](J& j) { j["secret"] = ""; }, "secret is empty"},
      {"no secret", [](J& j) { j.erase("secret"); }, "secret is empty"},
      {"lan", [](J& j) { j["allow-lan"] = true; }, "allow-lan must be false"},
      {"bind all", [](J& j) { j["bind-address"] = "*"; }, "bind-address must be a loopback address"},
      {"external ui", [](J& j) { j["external-ui"] = "ui"; }, "external-ui is not allowed"},
      {"external ui url", [](J& j) { j["external-ui-url"] = "https://x/ui.zip"; }, "external-ui-url is not allowed"},
      {"listener everywhere", [](J& j) { j["listeners"] = J::array({{{"listen", "0.0.0.0"}}}); }, "every listener must listen on a loopback address"},
      {"listener default", [](J& j) { j["listeners"] = J::array({{{"port", 1}}}); }, "every listener must listen on a loopback address"},
      {"dns listener", [](J& j) { j["dns"] = {{"listen", "0.0.0.0:53"}}; }, "dns listen must be a loopback address"},
      {"provider up", [](J& j) { j["proxy-providers"]["tovan"]["path"] = "../../etc/x"; }, "provider path outside the run folder"},
      {"provider absolute", [](J& j) { j["proxy-providers"]["tovan"]["path"] = "/etc/passwd"; }, "provider path outside the run folder"},
      {"rule provider up", [](J& j) { j["rule-providers"] = {{"x", {{"path", "./rules/../../x.mrs"}}}}; }, "provider path outside the run folder"},
      {"provider is folder", [](J& j) { j["proxy-providers"]["tovan"]["path"] = "."; }, "provider path outside the run folder"},
      // The core matches these nested keys in any case: a twin in another
      // case is a second value the check would not see.
      {"provider path in capitals", [](J& j) { j["proxy-providers"]["tovan"]["Path"] = "/etc/passwd"; }, "key Path differs from path only in case"},
      {"rule provider path in capitals", [](J& j) { j["rule-providers"] = {{"x", {{"PATH", "../x.mrs"}}}}; }, "key PATH differs from path only in case"},
      {"listener twin", [](J& j) { j["listeners"] = J::array({{{"listen", "127.0.0.1"}, {"Listen", "0.0.0.0"}}}); }, "key Listen differs from listen only in case"},
      {"dns listen twin", [](J& j) { j["dns"] = {{"listen", "127.0.0.1:53"}, {"LISTEN", "0.0.0.0:53"}}; }, "key LISTEN differs from listen only in case"},
      {"inner dots ok", [](J& j) { j["rule-providers"] = {{"x", {{"path", "./rules/../rules/x.mrs"}}}}; }, nullptr},
      // The core runs as LocalSystem or root: a device or a stream in place
      // of a file is refused on both systems, whatever the case or extension.
      {"device", node_file("CON"), "provider path names a device"},
      {"device in a folder", rule_file("rules/nul.txt"), "provider path names a device"},
      {"device lower case", node_file("./aux"), "provider path names a device"},
      {"device with two extensions", rule_file("Lpt9.tar.gz"), "provider path names a device"},
      {"device as folder", rule_file("prn/x.mrs"), "provider path names a device"},
      {"device before a blank", node_file("com1 .yaml"), "provider path names a device"},
      {"console input", node_file("conin$"), "provider path names a device"},
      {"console output", rule_file("rules/CONOUT$.txt"), "provider path names a device"},
      {"port with superscript digit", node_file("COM\u00b9"), "provider path names a device"},
      {"printer with superscript digit", rule_file("lpt\u00b3.mrs"), "provider path names a device"},
      {"stream", node_file("nodes.yaml:evil"), "provider path names a stream"},
      {"stream of a folder", rule_file("rules:x/y.mrs"), "provider path names a stream"},
      {"trailing dot", node_file("nodes.yaml."), "provider path part ends in a dot or a blank"},
      {"trailing blank", rule_file("rules/x.mrs "), "provider path part ends in a dot or a blank"},
      {"folder with trailing dot", rule_file("rules./x.mrs"), "provider path part ends in a dot or a blank"},
      {"three dots", rule_file("rules/.../x.mrs"), "provider path part ends in a dot or a blank"},
      {"device-like names ok", rule_file("./rules/console.yaml"), nullptr},
      {"port ten ok", node_file("COM10.yaml"), nullptr},
      {"device name inside ok", rule_file("rules/con-nul_aux.mrs"), nullptr},
  };
}

// Every configuration of the table the check refuses, as `base` changed by
// the row, with the whole message the helper answers.
struct RefusedConfig {
  // Points at the table's string literal, so it stays valid after the table itself is gone.
  const char* what;
  std::string config;
  std::string error;
};

// The base must itself pass the check. Otherwise a row could be refused for the base's own fault,
// with another message than the row names.
inline std::vector<RefusedConfig> refused_configs(const nlohmann::json& base) {
  std::vector<RefusedConfig> out;
  for (const auto& c : config_check_cases()) {
    // Rows without an error are accepted configurations and have no message to expect.
    if (!c.error) continue;
    // A deep copy, so that one row's change does not reach the next.
    nlohmann::json j = base;
    c.change(j);
    out.push_back({c.what, j.dump(), std::string("config rejected: ") + c.error});
  }
  return out;
}

// Texts with a key given twice somewhere; `key` is the one the check names.
struct RepeatedKeyCase {
  // Kept as text to be sent as it is: parsing it and dumping it again would lose the duplicate.
  std::string text;
  const char* key;
};

// In each text the forbidden value comes first and the allowed one second. A parse that keeps the
// last value would see only the allowed one, so the repetition itself has to be refused. The rows
// cover the top level, an object within an array and a nested object.
inline std::vector<RepeatedKeyCase> repeated_key_cases() {
  // Completes each row's text: the row opens the outer object and ends in a comma, and the last of
  // the three closing braces here closes that object.
  const std::string tail = R"("secret":"s","proxy-providers":{"tovan":{"type":"file","path":"./nodes.yaml"}}})";
  return {
      {R"({"external-controller":"0.0.0.0:41234","external-controller":"127.0.0.1:41234",)" + tail,
       "external-controller"},
      {R"({"external-controller":"127.0.0.1:1","listeners":[{"listen":"0.0.0.0","listen":"127.0.0.1"}],)" + tail,
       "listen"},
      {R"({"external-controller":"127.0.0.1:1","dns":{"listen":"0.0.0.0:53","listen":"127.0.0.1:53"},)" + tail,
       "listen"},
      {R"({"external-controller":"127.0.0.1:1","allow-lan":true,"allow-lan":false,)" + tail, "allow-lan"},
  };
}

}  // namespace tovan::testing
