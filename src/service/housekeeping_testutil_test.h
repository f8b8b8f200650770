// Test helpers of the housekeeping tests: a temporary folder with a real file log, and the
// messages of its lines.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logging/applogger/applogger.h"
#include "logging/filelogger/filelogger.h"
#include "testing/files.h"

namespace kavet::housekeepingtest {

using testtools::TempDir;

// A file log in its own folder; Lines() gives "name\tmessage\tpairs" of each line (the time and
// level cut off).
class FileLog {
 public:
  FileLog() {
    const filelogger::Option fopts[] = {filelogger::DisableLastRun()};
    auto files = filelogger::New(dir_.path(), fopts);
    handle = files->handle;
    closers = files->closers;
    logger = applogger::New(handle, dir_.path(), closers);
    ctx = applogger::NewContext(Background(), logger);
  }
  ~FileLog() {
    for (const auto& c : closers) (void)c->Close();
  }
  std::string Text() const {
    std::ifstream in(dir_.path() + "/logs/kavet.log", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    std::istringstream in(Text());
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      size_t t2 = line.find('\t', line.find('\t') + 1);
      out.push_back(line.substr(t2 + 1));
    }
    return out;
  }
  int Count(const std::string& part) const {
    int n = 0;
    for (const auto& l : Lines()) n += l.find(part) != std::string::npos;
    return n;
  }
  // Waits (up to 10 s) until `part` occurs in n lines.
  bool WaitFor(const std::string& part, int n = 1) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Count(part) >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  filelogger::Handle handle;
  std::vector<std::shared_ptr<filelogger::Closer>> closers;
  applogger::Logger logger;
  Context ctx;

 private:
  TempDir dir_;
};

}  // namespace kavet::housekeepingtest
