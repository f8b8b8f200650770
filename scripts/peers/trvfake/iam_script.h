// The fake's scripted answers of the permission test, the IAM policy and the IAM writes
// (trvfake.cpp calls these with its script under its lock). Controls, each a member of the JSON
// POSTed to /_control:
//   {"permissions":{"missing":[names]}}  testIamPermissions holds back these names
//   {"permissions":{"status":N}}         testIamPermissions fails with HTTP N
//   {"policy":{...}}                     getIamPolicy answers this policy (every project)
//   {"iam":{"setPolicyStatus":N}}        setIamPolicy fails with HTTP N
//   {"iam":{"createKeyStatus":N}}        service-account key creation fails with HTTP N
// Each answer is the status and the JSON body; none: the fake's default behaviour.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace iamscript {

using json = nlohmann::ordered_json;

struct Answer {
  int status = 200;
  json body;
};

inline Answer Failure(int status, const std::string& message) {
  return {status, {{"error", {{"code", status}, {"message", message}}}}};
}

inline int StatusOf(const json& script, const char* section, const char* key) {
  if (!script.contains(section) || !script[section].is_object()) return 0;
  const json& s = script[section];
  return s.contains(key) && s[key].is_number_integer() ? s[key].get<int>() : 0;
}

// The Holdane calls: "testIamPermissions", "getIamPolicy", "setIamPolicy".
inline std::optional<Answer> Holdane(const json& script, const std::string& verb,
                                     const json& body) {
  if (verb == "testIamPermissions") {
    if (int st = StatusOf(script, "permissions", "status"); st != 0) {
      return Failure(st, "permission test refused");
    }
    if (!script.contains("permissions") || !script["permissions"].contains("missing")) {
      return std::nullopt;
    }
    const json& missing = script["permissions"]["missing"];
    json held = json::array();
    for (const json& p : body.value("permissions", json::array())) {
      bool drop = false;
      for (const json& m : missing) drop = drop || m == p;
      if (!drop) held.push_back(p);
    }
    return Answer{200, {{"permissions", held}}};
  }
  if (verb == "getIamPolicy" && script.contains("policy") && script["policy"].is_object()) {
    return Answer{200, script["policy"]};
  }
  if (verb == "setIamPolicy") {
    if (int st = StatusOf(script, "iam", "setPolicyStatus"); st != 0) {
      return Failure(st, "setIamPolicy refused");
    }
  }
  return std::nullopt;
}

// The IAM calls: `rest` is the path below "/iam/v1/".
inline std::optional<Answer> IAM(const json& script, const std::string& rest) {
  if (rest.ends_with("/keys")) {
    if (int st = StatusOf(script, "iam", "createKeyStatus"); st != 0) {
      return Failure(st, "key creation refused");
    }
  }
  return std::nullopt;
}

}  // namespace iamscript
