/*
 * Builds the cmd.exe command lines that prepare, run and clean up a script-based collection on a
 * Windows guest, all from one Config. The steps depend on each other in this order: create the
 * folder with a restricted ACL and the volatile registry key; copy the script from a registry
 * value into a file; run it as a PowerShell job with a timeout, optionally copying its output into
 * the registry; store the result file in a registry value; then remove the folder and values.
 * Values pass through SprintfLang for Windows quoting, except in RunCommand.
 */
#include "shared/collect/wmi/script/commands.h"

#include "base/base64.h"
#include "base/format.h"
#include "base/utf8.h"
#include "shellformat/shellformat.h"

namespace kavet::wmiscript {
namespace {

using shellformat::LangVariant;
using shellformat::SprintfLang;

// RegCreateKeyEx with REG_OPTION_VOLATILE (1), KEY_CREATE_SUB_KEY (0x4) and a protected DACL
// (no inherited entries) granting full control (KA) to Administrators (BA) and SYSTEM (SY).
constexpr std::string_view kCreateKeyScript = R"PS($code = @'
using System;
using System.Runtime.InteropServices;
namespace Win32 {
    public static class RegVolatile {
        [StructLayout(LayoutKind.Sequential)]
        public struct SECURITY_ATTRIBUTES {
            public int nLength;
            public IntPtr lpSecurityDescriptor;
            public int bInheritHandle;
        }
        [DllImport("advapi32.dll", CharSet = CharSet.Unicode)]
        static extern int RegCreateKeyEx(UIntPtr hKey, string lpSubKey, int Reserved, string lpClass, int dwOptions, int samDesired, ref SECURITY_ATTRIBUTES lpSecurityAttributes, out UIntPtr phkResult, out int lpdwDisposition);
        [DllImport("advapi32.dll")]
        static extern int RegCloseKey(UIntPtr hKey);
        [DllImport("advapi32.dll", CharSet = CharSet.Unicode, SetLastError = true)]
        static extern bool ConvertStringSecurityDescriptorToSecurityDescriptor(string StringSecurityDescriptor, uint StringSDRevision, out IntPtr SecurityDescriptor, out uint SecurityDescriptorSize);
        [DllImport("kernel32.dll")]
        static extern IntPtr LocalFree(IntPtr hMem);
        static readonly UIntPtr HKEY_LOCAL_MACHINE = new UIntPtr(0x80000002u);
        public static bool CreateVolatileKey(string subKey, string keyClass) {
            IntPtr sd;
            uint sdSize;
            if (!ConvertStringSecurityDescriptorToSecurityDescriptor("D:P(A;OICI;KA;;;BA)(A;OICI;KA;;;SY)", 1, out sd, out sdSize)) {
                return false;
            }
            try {
                SECURITY_ATTRIBUTES sa = new SECURITY_ATTRIBUTES();
                sa.nLength = Marshal.SizeOf(sa);
                sa.lpSecurityDescriptor = sd;
                sa.bInheritHandle = 0;
                UIntPtr key;
                int disposition;
                if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, subKey, 0, keyClass, 1, 0x4, ref sa, out key, out disposition) != 0) {
                    return false;
                }
                RegCloseKey(key);
                return true;
            } finally {
                LocalFree(sd);
            }
        }
    }
}
'@
Add-Type -TypeDefinition $code
$created = [Win32.RegVolatile]::CreateVolatileKey('SOFTWARE\Velmora\Collector\data', '')
)PS";

}  // namespace

std::string_view createKeyScript() { return kCreateKeyScript; }

std::string encodeToBase64UTF16LE(std::string_view utf8) {
  std::string units;
  // Two bytes per input byte is exact for ASCII and never too small, since longer UTF-8 sequences
  // never grow past that in UTF-16.
  units.reserve(utf8.size() * 2);
  auto put = [&](uint32_t u) {
    units.push_back(static_cast<char>(u & 0xFF));
    units.push_back(static_cast<char>((u >> 8) & 0xFF));
  };
  const char* p = utf8.data();
  const char* end = p + utf8.size();
  while (p < end) {
    auto [r, n] = utf8::DecodeRune(p, end);
    p += n;
    // Bytes that do not decode are sent as U+FFFD rather than dropped.
    if (r < 0) r = 0xFFFD;
    // For example, U+1F600 gives v = 0xF600 and so the pair 0xD83D, 0xDE00; each unit goes out low
    // byte first.
    if (r >= 0x10000) {
      const uint32_t v = static_cast<uint32_t>(r) - 0x10000;
      put(0xD800 + (v >> 10));
      put(0xDC00 + (v & 0x3FF));
    } else {
      put(static_cast<uint32_t>(r));
    }
  }
  // PowerShell's -EncodedCommand takes Base64 of UTF-16LE text; for example "A" becomes bytes 41
  // 00 and then "QQA=".
  return Base64Encode(std::string_view(units));
}

const std::string& CreateKeyCommand() {
  // Built once on first use; function-local static initialisation is thread-safe.
  static const std::string cmd = [] {
    Result<std::string> r = SprintfLang("Powershell -EncodedCommand %s", LangVariant::kWindows,
                                        encodeToBase64UTF16LE(kCreateKeyScript));
    // Base64 text never changes a command's shape; a refusal would be a broken build.
    return r ? *r : std::string();
  }();
  return cmd;
}

Result<std::string> MakeFolderAndKeyCommand(const wmiconfig::Config& c) {
  const std::string& key = CreateKeyCommand();
  // An empty command means the one-time build above was refused.
  if (key.empty()) return NewError("the key-creation command could not be built");
  // Each step runs only if the one before succeeded: mkdir, then icacls strips inherited ACL
  // entries and grants full control, inherited by files and subfolders, to the two SIDs (the *
  // marks a SID), then the key is created.
  return SprintfLang(
      "cmd /q /c \"mkdir %v && icacls %v /inheritance:r /grant:r *%s:(OI)(CI)F *%s:(OI)(CI)F "
      "&& %v\"",
      LangVariant::kWindows, c.RemoteTempDir, c.RemoteTempDir, std::string(kAdministratorsSID),
      std::string(kSystemSID), key);
}

// Expects the folder to exist and the script bytes to be stored already in the registry value;
// writes them out unchanged as the .ps1 file.
Result<std::string> RegistryToFileCommand(const wmiconfig::Config& c) {
  return SprintfLang(
      "cmd /q /c Powershell -Command \"$bytes = (Get-ItemProperty -Path '%v').'%v'; Set-Content "
      "'%v' -Value $bytes -Encoding Byte\"",
      LangVariant::kWindows, std::string(kPSRegistryKey), c.RegistryCollectionScriptValue,
      c.RemoteCollectionScriptPath);
}

// The result path comes first, without extension; the flags the config turns on follow in a fixed
// order.
std::vector<std::string> ScriptArguments(const wmiconfig::Config& c) {
  std::vector<std::string> args = {c.RemoteCollectionScriptResultPath,
                                   "--skip-print-file-location"};
  if (c.CollectNetstat) args.push_back("--collect-netstat");
  if (c.ForceTarCollectionScriptResult) args.push_back("--force-tar-collection-script-result");
  if (c.DisableCsharpCompilation) args.push_back("--disable-csharp-compilation");
  if (c.RunScriptWithLowPriority) args.push_back("--low-priority");
  if (c.CollectStats) args.push_back("--stats");
  return args;
}

std::string RunCommand(const std::string& scriptPath, const std::vector<std::string>& args,
                       int timeoutSeconds, const std::string& outputPath,
                       const std::string& outputValue, bool retrieveOutput) {
  // Joined with ", " into a PowerShell array for -ArgumentList; e.g. {"C:\temp\x\r", "--stats"}
  // gives "C:\temp\x\r, --stats". Arguments are not quoted here.
  std::string joined;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) joined += ", ";
    joined += args[i];
  }
  // If the job outlasts timeoutSeconds, Wait-Job returns nothing and Receive-Job is skipped; the
  // job is force-removed either way.
  const std::string job = Sprintf(
      "$j = Start-Job -FilePath '%s' -ArgumentList %s; if (Wait-Job $j -Timeout %d) { "
      "Receive-Job $j -ErrorAction Continue } Remove-Job $j -Force",
      scriptPath, joined, timeoutSeconds);
  std::string cmd =
      Sprintf("cmd /q /c Powershell -ExecutionPolicy Bypass -Command \"%s\" > %s", job, outputPath);
  if (retrieveOutput) {
    // A single & runs this copy whether or not the job command succeeded, putting the output
    // file's bytes into the registry value.
    cmd += Sprintf(
        " & Powershell -Command \"[byte[]]$bytes = Get-Content -Path %v -Encoding Byte -ReadCount "
        "0; Set-ItemProperty -Path %v -Name %v -Value $bytes\"",
        outputPath, std::string(kPSRegistryKey), outputValue);
  }
  return cmd;
}

Result<std::string> ResultToRegistryCommand(const wmiconfig::Config& c) {
  // The .* wildcard picks up the result file whatever extension the script gave it.
  return SprintfLang(
      "cmd /q /c Powershell -Command \"[byte[]]$bytes = Get-Content -Path '%v.*' -Encoding Byte "
      "-ReadCount 0; Set-ItemProperty -Path '%v' -Name '%v' -Value $bytes\"",
      LangVariant::kWindows, c.RemoteCollectionScriptResultPath, std::string(kPSRegistryKey),
      c.RegistryCollectionScriptResultValue);
}

Result<std::string> CleanupCommand(const wmiconfig::Config& c) {
  // Removes the whole folder and all three registry values of this collection, so it belongs after
  // every other step.
  return SprintfLang(
      "cmd /q /c Powershell -Command \"Remove-Item -LiteralPath '%v' -Force -Recurse; "
      "Remove-ItemProperty -Path '%v' -Name '%v','%v','%v'\";",
      LangVariant::kWindows, c.RemoteTempDir, std::string(kPSRegistryKey),
      c.RegistryCollectionScriptValue, c.RegistryCollectionScriptResultValue,
      c.RegistryOutputValue);
}

}  // namespace kavet::wmiscript
