// The command lines the registry transfer channel sends to a Windows guest with RunOnMachine,
// in the order a collection sends them, and the PowerShell text that creates the transfer key.
// Every value in them is made by the program (the fixed key path, names derived from a fresh
// UUID, fixed flags); the steps that quote values are still built with the injection-safe
// formatter, so a value that would change a command's shape is refused. Reentrant.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "shared/collect/wmi/config.h"

namespace kavet::wmiscript {

// The transfer key under HKEY_LOCAL_MACHINE, for StdRegProv and for PowerShell.
inline constexpr char kRegistryKey[] = "SOFTWARE\\Velmora\\Collector\\data";
inline constexpr char kPSRegistryKey[] = "HKLM:\\SOFTWARE\\Velmora\\Collector\\data";

// Well-known SIDs of the Administrators group and of SYSTEM: the only principals given access
// to the transfer key and to the working folder.
inline constexpr char kAdministratorsSID[] = "S-1-5-32-544";
inline constexpr char kSystemSID[] = "S-1-5-18";

// The PowerShell text that creates the volatile transfer key with a security descriptor that
// grants Administrators and SYSTEM full control and nothing to anyone else.
std::string_view createKeyScript();

// base64 (standard, padded) of the text as UTF-16LE, as -EncodedCommand takes it.
std::string encodeToBase64UTF16LE(std::string_view utf8);

// "Powershell -EncodedCommand <base64 of createKeyScript>".
const std::string& CreateKeyCommand();

// cmd /q /c "mkdir DIR && icacls DIR /inheritance:r /grant:r *ADMINS:(OI)(CI)F *SYSTEM:(OI)(CI)F
// && CreateKeyCommand"
Result<std::string> MakeFolderAndKeyCommand(const wmiconfig::Config& c);
// Copies the script value into the script file.
Result<std::string> RegistryToFileCommand(const wmiconfig::Config& c);
// The script's arguments: result path, "--skip-print-file-location", then the set flags.
std::vector<std::string> ScriptArguments(const wmiconfig::Config& c);
// Runs the script as a background job with the time limit, output into outputPath; with
// retrieveOutput also copies the output file into outputValue.
std::string RunCommand(const std::string& scriptPath, const std::vector<std::string>& args,
                       int timeoutSeconds, const std::string& outputPath,
                       const std::string& outputValue, bool retrieveOutput);
// Copies the result archive (any extension) into the result value.
Result<std::string> ResultToRegistryCommand(const wmiconfig::Config& c);
// Removes the working folder and the three values (not the key).
Result<std::string> CleanupCommand(const wmiconfig::Config& c);

}  // namespace kavet::wmiscript
