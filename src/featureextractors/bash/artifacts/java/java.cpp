/*
 * Splits a Java command line into words and sorts them into a PsInfo: the launcher, the JVM
 * options it recognizes, the class path, the entry point and every word after it. The option walk
 * ends at the first word that does not start with "-", or at the word after -jar, -m or --module,
 * and each later word becomes a program argument. Both -Xms/-Xmx and the -XX: heap options write
 * the same two fields, so whichever of them comes last wins.
 */
#include "featureextractors/bash/artifacts/java/java.h"

#include <set>
#include <string>
#include <vector>

#include "base/format.h"
#include "featureextractors/bash/artifacts/shellwords.h"

namespace kavet::java {

namespace {

// The transparent std::less<> lets contains() look up a std::string without building a key.
const std::set<std::string, std::less<>>& classpathFlags() {
  static const std::set<std::string, std::less<>> flags = {"-classpath", "-cp", "--class-path"};
  return flags;
}

const std::set<std::string, std::less<>>& entrypointFlags() {
  static const std::set<std::string, std::less<>> flags = {"-jar", "-m", "--module"};
  return flags;
}

constexpr std::string_view kInitialHeapSize = "-XX:InitialHeapSize";
constexpr std::string_view kMaxHeapSize = "-XX:MaxHeapSize";

// The value of "-XX:Name=value": what follows the option name and the one character after it.
// A bare option name has no value and is ignored.
void SetHeapSize(const std::string& word, std::string_view option, std::string& target) {
  // "-XX:MaxHeapSize=4g": the option is 15 characters, so substr(16) skips the "=" and gives "4g";
  // a word no longer than the option name has nothing to take.
  if (word.size() <= option.size()) return;
  target = word.substr(option.size() + 1);
}

// Splits on every colon and keeps empty pieces: "a.jar::b" gives "a.jar", "", "b", and an empty
// string gives one empty piece.
std::vector<std::string> SplitColon(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t colon = s.find(':', start);
    out.push_back(s.substr(start, colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return out;
}

}  // namespace

Result<features::PsInfo> NewPsInfo(std::string_view command) {
  Result<std::vector<std::string>> split = shellwords::Split(command);
  if (!split) return Errorf("got an error trying to parse command: %s", split.error());
  const std::vector<std::string>& words = *split;
  if (words.empty()) return NewError("got an empty command");

  features::PsInfo info;
  info.Executable = words[0];
  // ends_with accepts a full path such as /usr/bin/java as well as the bare name.
  if (!info.Executable.ends_with("java")) {
    return Errorf("command %s executable is not java", command);
  }

  // Index 0 is the launcher, so 0 can safely mean "no entry point yet"; setting entry also ends
  // the loop.
  size_t entry = 0;  // index of the entry point; 0 while the options go on
  for (size_t i = 1; i < words.size() && entry == 0; ++i) {
    const std::string& w = words[i];
    if (!w.starts_with("-")) {
      entry = i;
    } else if (entrypointFlags().contains(w)) {
      // A trailing -jar with no word after it leaves entry at 0, which the check after the loop
      // reports.
      if (i + 1 >= words.size()) break;
      entry = i + 1;
    } else if (w.starts_with("-D")) {
      size_t eq = w.find('=');
      // "-Dkey=value" gives key "key" and value "value"; a -D word without "=" adds nothing.
      if (eq != std::string::npos) info.CliKeywords[w.substr(2, eq - 2)] = w.substr(eq + 1);
    } else if (w.starts_with("-Xms")) {
      info.JvmArgs.InitialMemory = w.substr(4);
    } else if (w.starts_with("-Xmx")) {
      info.JvmArgs.MaximalMemory = w.substr(4);
    } else if (w.starts_with(kInitialHeapSize)) {
      SetHeapSize(w, kInitialHeapSize, info.JvmArgs.InitialMemory);
    } else if (w.starts_with(kMaxHeapSize)) {
      SetHeapSize(w, kMaxHeapSize, info.JvmArgs.MaximalMemory);
    } else if (classpathFlags().contains(w)) {
      if (i + 1 >= words.size()) return Errorf("command %s don't contain class paths", command);
      // The class path word is consumed here so that the next pass does not take it as the entry
      // point.
      ++i;
      info.Classpath = features::ListOf<std::string>(SplitColon(words[i]));
    }
    // Any other option is skipped.
  }
  // Reached when every word after the launcher was an option, or a trailing -jar/-m/--module had
  // nothing after it.
  if (entry == 0) return Errorf("command %s don't have an entry point", command);

  info.Entrypoint = words[entry];
  for (size_t i = entry + 1; i < words.size(); ++i) info.ProgramArgs.push_back(words[i]);
  return info;
}

}  // namespace kavet::java
