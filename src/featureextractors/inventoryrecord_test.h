// Test-only helpers for the inventory record extractors: reading one entry of a feature map,
// running a fixture script, and the raw item of a JSON text.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/wait.h>

#include "base/format.h"
#include "dataitem/dataitem.h"
#include "dataitem/feature_or_error.h"
#include "shared/assets/url/asseturl.h"

namespace kavet::featureextractors::inventoryrecordtest {

inline std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The feature under id; nullptr (with a test failure) when the entry is missing or an error.
inline features::FeaturePtr FeatureOf(const dataitem::FeatureOrErrorMap& m, std::string_view id) {
  auto it = m.find(id);
  if (it == m.end()) {
    ADD_FAILURE() << "no entry for " << id;
    return nullptr;
  }
  auto [f, err] = it->second->Get();
  if (!f) ADD_FAILURE() << id << " failed: " << err.Message();
  return f;
}

// The value of id as T; a default T (with a test failure) when it is not there.
template <class T>
T ValueOf(const dataitem::FeatureOrErrorMap& m, std::string_view id) {
  features::FeaturePtr f = FeatureOf(m, id);
  if (!f) return T{};
  const T* v = f->Value.Get<T>();
  if (!v) {
    ADD_FAILURE() << id << " holds a " << f->Value.TypeName();
    return T{};
  }
  return *v;
}

// The error of id ("" when the entry holds a feature).
inline Error ErrorOf(const dataitem::FeatureOrErrorMap& m, std::string_view id) {
  auto it = m.find(id);
  if (it == m.end()) {
    ADD_FAILURE() << "no entry for " << id;
    return Error();
  }
  auto [f, err] = it->second->Get();
  if (f) ADD_FAILURE() << id << " has a value: " << f->Value.String();
  return err;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// What a fixture script printed; skip is set when its peer (moto) is missing and CI is not set.
struct FixtureRun {
  std::string out;
  bool ok = false;
  bool skip = false;
};

// Runs a fixture script with the first python3 on PATH. Exit code 3 means its peer (moto) is
// missing: that fails under CI=true and skips otherwise.
inline FixtureRun RunFixture(const std::string& script) {
  const std::string cmd = "python3 " + script;
  FixtureRun run;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "cannot run " << cmd;
    return run;
  }
  std::array<char, 65536> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) run.out.append(buf.data(), n);
  const int status = pclose(p);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code == 3 || code == 127) {
    const char* ci = std::getenv("CI");
    if (ci && std::string(ci) == "true") {
      ADD_FAILURE() << script << ": its peer (python3 with moto) is missing";
    } else {
      run.skip = true;
    }
    return run;
  }
  if (code != 0) {
    ADD_FAILURE() << cmd << " exited with " << code;
    return run;
  }
  run.ok = true;
  return run;
}

// Declares `var` with the fixture's output, or ends the test (skipped or failed).
#define KAVET_RUN_FIXTURE(var, script)                                             \
  std::string var;                                                                 \
  {                                                                                \
    auto run_ = ::kavet::featureextractors::inventoryrecordtest::RunFixture(script); \
    if (run_.skip) GTEST_SKIP() << "python3 with moto is not available";           \
    if (!run_.ok) return;                                                          \
    var = std::move(run_.out);                                                     \
  }

inline dataitem::RawDataItemPtr RawItem(std::string_view type, std::string_view json) {
  return dataitem::NewRawDataItem(
      asseturl::NewMultiPartURL(std::vector<std::shared_ptr<const asseturl::AssetURL>>{}), type,
      kavet::Bytes(json.begin(), json.end()));
}

}  // namespace kavet::featureextractors::inventoryrecordtest
