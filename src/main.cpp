// The service host's entry point: parses the command line, creates the service and runs it in
// the foreground under the service wrapper until SIGTERM or SIGINT.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/allocator.h"
#include "base/context.h"
#include "base/format.h"
#include "platform/process.h"
#include "platform/service_wrapper.h"
#include "reporter/reporter.h"
#include "service/service.h"
#include "service/webserver/api/routes.h"
#include "service/webserver/server/server.h"
#include "shared/httpclient/httpclient.h"

namespace {

// One text flag of the command line, in the manner of Go's flag package; the web server
// declares `port`.
using TextFlag = kavet::server::TextFlag;

void Usage(const char* program, const std::vector<TextFlag*>& flags) {
  std::string text = kavet::Sprintf("Usage of %s:\n", program);
  for (const TextFlag* f : flags) {
    text += kavet::Sprintf("  -%s string\n    \t%s (default %q)\n", f->name, f->usage, f->value);
  }
  std::fputs(text.c_str(), stderr);
}

// Parses "-name value", "-name=value" (one or two dashes) up to the first non-flag argument or
// "--". Ends the process as Go's flag package does: exit 0 after -h/-help, 2 on a bad flag.
void ParseCommandLine(int argc, char** argv, const std::vector<TextFlag*>& flags) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') return;
    if (arg == "--") return;
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    std::optional<std::string_view> value;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") {
      Usage(argv[0], flags);
      kavet::platform::ExitProcess(0);
    }
    TextFlag* flag = nullptr;
    for (TextFlag* f : flags) {
      if (f->name == name) flag = f;
    }
    if (flag == nullptr) {
      std::fputs(kavet::Sprintf("flag provided but not defined: -%s\n", name).c_str(), stderr);
      Usage(argv[0], flags);
      kavet::platform::ExitProcess(2);
    }
    if (!value) {
      if (i + 1 >= argc) {
        std::fputs(kavet::Sprintf("flag needs an argument: -%s\n", name).c_str(), stderr);
        Usage(argv[0], flags);
        kavet::platform::ExitProcess(2);
      }
      value = argv[++i];
    }
    flag->value = std::string(*value);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kavet;
  // Before any thread starts: the stop signals go to the wrapper alone, and the inherited
  // proxy settings are captured once.
  TuneAllocatorForService();
  platform::BlockStopSignals();
  httpclient::InitProxyFromEnvironment();
  reporter::InitConsole();
  // The API's schema and its route templates (a template that does not compile ends here).
  api::InitRoutes();

  ParseCommandLine(argc, argv, {&server::Port});

  const char* override_dir = std::getenv(std::string(service::appDirEnvVar).c_str());
  auto svc = service::Service::Create(Background(), true, true, override_dir ? override_dir : "");
  if (!svc) {
    std::fputs(svc.error().Message().c_str(), stderr);
    platform::ExitProcess(1);
  }

  // One instance per application folder: the wrapper locks it before anything is opened there.
  auto wrapper = platform::ServiceWrapper::New(std::string(service::kServiceName),
                                               std::string(service::kDisplayName), **svc,
                                               (*svc)->appDir());
  if (!wrapper) {
    std::fputs(Sprintf("Error starting service: %v", wrapper.error()).c_str(), stderr);
    platform::ExitProcess(1);
  }

  if (Status st = (*wrapper)->Run(); !st) {
    std::fputs(Sprintf("Error while running: %v", st.error()).c_str(), stderr);
    platform::ExitProcess(1);
  }
  // Stop has closed everything; end without running destructors under live threads.
  platform::ExitProcess(0);
}
