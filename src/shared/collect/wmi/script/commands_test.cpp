/*
 * Checks the transfer commands as exact strings built from a loaded configuration. It covers the
 * UTF-16LE base64 encoder on fixed cases, the create-key command (decoded back to the script
 * text), each collection step's command line, the script arguments for several flag combinations,
 * and the refusal of a folder path that would break out of its quotes. Each configuration comes
 * from wmiconfig::Load on a default URL with only the flags under test set. The expected strings
 * therefore take the folder, paths and value names from the configuration instead of fixing them.
 */
#include "shared/collect/wmi/script/commands.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "shared/collect/wmi/url.h"

namespace kavet::wmiscript {
namespace {

// The cases cover the empty text, one ASCII letter, a short ASCII word, a two-byte UTF-8
// character, and a four-byte one that has to become two UTF-16 units.
TEST(EncodeToBase64UTF16LETest, EncodesUTF16LittleEndianWithSurrogatePairs) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"", ""},
      {"A", "QQA="},
      {"dir", "ZABpAHIA"},
      {"\xc3\xa9", "6QA="},              // U+00E9
      {"\xf0\x9f\x98\x80", "PdgA3g=="},  // U+1F600 as D83D DE00
  };
  // Streaming the input after the check names the failing case in the output.
  for (const Case& c : cases) EXPECT_EQ(encodeToBase64UTF16LE(c.text), c.want) << c.text;
}

TEST(CreateKeyCommandTest, RunsTheEncodedKeyScript) {
  const std::string& cmd = CreateKeyCommand();
  const std::string prefix = "Powershell -EncodedCommand ";
  // rfind with a start position of 0 can only match at the very beginning, so this asserts a
  // prefix, not containment.
  ASSERT_EQ(cmd.rfind(prefix, 0), 0u) << cmd;
  Result<Bytes> raw = Base64Decode(cmd.substr(prefix.size()));
  ASSERT_TRUE(raw);
  std::string ascii;
  // Keeps only the low byte of each UTF-16LE unit and drops the high bytes unchecked. This
  // rebuilds the script only while the script is plain ASCII. The i + 1 bound skips an odd
  // trailing byte.
  for (size_t i = 0; i + 1 < raw->size(); i += 2) ascii += static_cast<char>((*raw)[i]);
  EXPECT_EQ(ascii, createKeyScript());
  // Volatile, and only Administrators and SYSTEM may open it.
  EXPECT_NE(ascii.find("D:P(A;OICI;KA;;;BA)(A;OICI;KA;;;SY)"), std::string::npos);
  EXPECT_NE(ascii.find("CreateVolatileKey('SOFTWARE\\Velmora\\Collector\\data', '')"),
            std::string::npos);
}

// LowPriority and CollectStats are set so that the run command carries two flags after the two
// fixed arguments.
TEST(TransferCommandsTest, StepsAreBuiltFromTheConfiguration) {
  wmiurl::URL u;
  u.LowPriority = true;
  u.CollectStats = true;
  wmiconfig::Config c = wmiconfig::Load(u);
  const std::string& dir = c.RemoteTempDir;

  Result<std::string> mk = MakeFolderAndKeyCommand(c);
  ASSERT_TRUE(mk) << mk.error().Message();
  // The folder, its access list and the key are chained with && inside one quoted cmd line, so a
  // failure at any step stops the steps after it.
  EXPECT_EQ(*mk, "cmd /q /c \"mkdir " + dir + " && icacls " + dir +
                     " /inheritance:r /grant:r *S-1-5-32-544:(OI)(CI)F *S-1-5-18:(OI)(CI)F && " +
                     CreateKeyCommand() + "\"");

  Result<std::string> toFile = RegistryToFileCommand(c);
  ASSERT_TRUE(toFile);
  EXPECT_EQ(*toFile,
            "cmd /q /c Powershell -Command \"$bytes = (Get-ItemProperty -Path "
            "'HKLM:\\SOFTWARE\\Velmora\\Collector\\data').'" +
                c.RegistryCollectionScriptValue + "'; Set-Content '" +
                c.RemoteCollectionScriptPath + "' -Value $bytes -Encoding Byte\"");

  // RunCommand returns a plain string, not a Result, so it has no refusal path to check. The 180
  // goes into Wait-Job -Timeout. The output file is filled by redirection, and the copy into the
  // output value follows a single &, so it runs even when the job part fails.
  EXPECT_EQ(RunCommand(c.RemoteCollectionScriptPath, ScriptArguments(c), 180, c.RemoteOutputPath,
                       c.RegistryOutputValue, true),
            "cmd /q /c Powershell -ExecutionPolicy Bypass -Command \"$j = Start-Job -FilePath '" +
                dir + "\\kavet-windows-collect.ps1' -ArgumentList " + dir +
                "\\kavet-windows-collect-result, --skip-print-file-location, --low-priority, "
                "--stats; if (Wait-Job $j -Timeout 180) { Receive-Job $j -ErrorAction Continue } "
                "Remove-Job $j -Force\" > " +
                dir +
                "\\kavet-windows-collect-output.txt & Powershell -Command \"[byte[]]$bytes = "
                "Get-Content -Path " +
                dir +
                "\\kavet-windows-collect-output.txt -Encoding Byte -ReadCount 0; "
                "Set-ItemProperty -Path HKLM:\\SOFTWARE\\Velmora\\Collector\\data -Name " +
                c.RegistryOutputValue + " -Value $bytes\"");

  Result<std::string> result = ResultToRegistryCommand(c);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result,
            "cmd /q /c Powershell -Command \"[byte[]]$bytes = Get-Content -Path '" + dir +
                "\\kavet-windows-collect-result.*' -Encoding Byte -ReadCount 0; "
                "Set-ItemProperty -Path 'HKLM:\\SOFTWARE\\Velmora\\Collector\\data' -Name '" +
                c.RegistryCollectionScriptResultValue + "' -Value $bytes\"");

  Result<std::string> clean = CleanupCommand(c);
  ASSERT_TRUE(clean);
  EXPECT_EQ(*clean, "cmd /q /c Powershell -Command \"Remove-Item -LiteralPath '" + dir +
                        "' -Force -Recurse; Remove-ItemProperty -Path "
                        "'HKLM:\\SOFTWARE\\Velmora\\Collector\\data' -Name '" +
                        c.RegistryCollectionScriptValue + "','" +
                        c.RegistryCollectionScriptResultValue + "','" + c.RegistryOutputValue +
                        "'\";");
}

// With no flags set, only the two fixed arguments remain. Performance with Network gives only
// --collect-netstat. The third case shows that Network adds nothing while Performance is off, and
// that the other four flags come in a fixed order.
TEST(TransferCommandsTest, ArgumentsFollowTheFlags) {
  struct Case {
    bool performance, network, forceTar, noCsharp, low, stats;
    std::vector<std::string> flags;
  } cases[] = {
      {false, false, false, false, false, false, {}},
      {true, true, false, false, false, false, {"--collect-netstat"}},
      {false,
       true,
       true,
       true,
       true,
       true,
       {"--force-tar-collection-script-result", "--disable-csharp-compilation", "--low-priority",
        "--stats"}},
  };
  for (const Case& k : cases) {
    wmiurl::URL u;
    u.Performance = k.performance;
    u.Network = k.network;
    u.ForceTarCollectionScriptResult = k.forceTar;
    u.DisableCsharpCompilation = k.noCsharp;
    u.LowPriority = k.low;
    u.CollectStats = k.stats;
    wmiconfig::Config c = wmiconfig::Load(u);
    // Every case starts with the result path and the fixed flag, whatever else is set.
    std::vector<std::string> want = {c.RemoteCollectionScriptResultPath,
                                     "--skip-print-file-location"};
    want.insert(want.end(), k.flags.begin(), k.flags.end());
    EXPECT_EQ(ScriptArguments(c), want);
  }
}

TEST(TransferCommandsTest, AValueThatWouldChangeTheCommandIsRefused) {
  wmiurl::URL u;
  wmiconfig::Config c = wmiconfig::Load(u);
  // A quote followed by a chained delete. Both builders that quote the folder must return an error
  // instead of a command containing it.
  c.RemoteTempDir = "C:\\temp\\x\" & del /q C:\\ & \"";
  EXPECT_FALSE(MakeFolderAndKeyCommand(c));
  EXPECT_FALSE(CleanupCommand(c));
}

}  // namespace
}  // namespace kavet::wmiscript
