# Kavet full Windows collection: reads WMI classes, the registry, PowerShell and .NET facts,
# the IIS configuration and cloud instance metadata into a temporary folder, one sub-folder
# per collector, and packs the folder into one archive (zip, else tar.gz or tar).
# Usage: collect.ps1 [OUTPUT_PATH] [--flag]...
# Runs under Windows PowerShell 2.0 and later; keep the text ASCII and the syntax of 2.0.

$errorActionPreference = 'Stop'

$HTTP_REQUEST_TIMEOUT_MILLISECONDS = 300
$HTTP_REQUEST_RETRIES = 1
# Instance metadata services: the two public clouds answer at the link-local address, the
# maker cloud at its internal host name.
$AWS_IMDS_BASE_URL = 'http://169.254.169.254/latest'
$VCLP_IMDS_BASE_URL = 'http://metadata.velmora.internal/velmoraMetadata/v1/instance'
$AZURE_IMDS_BASE_URL = 'http://169.254.169.254/metadata/instance/compute'
$listHardLimit = 100000
$SCRIPT_GIT_HASH = 'SCRIPT_GIT_HASH_PLACEHOLDER'
$START_PROCESS_TIMEOUT = 2 * 60

# ---- start checks ----------------------------------------------------------------------------

# PowerShell 2 loses the output of a redirected console host unless its writers are pointed
# at the process's own streams.
if ($PSVersionTable -and $PSVersionTable.PSVersion.Major -eq 2) {
    try {
        $bindingFlags = [Reflection.BindingFlags] 'Instance,NonPublic,GetField'
        $objectRef = $host.GetType().GetField('externalHostRef', $bindingFlags).GetValue($host)
        $bindingFlags = [Reflection.BindingFlags] 'Instance,NonPublic,GetProperty'
        $consoleHost = $objectRef.GetType().GetProperty('Value', $bindingFlags).GetValue($objectRef, @())
        [void] $consoleHost.GetType().GetProperty('IsStandardOutputRedirected', $bindingFlags).GetValue($consoleHost, @())
        $bindingFlags = [Reflection.BindingFlags] 'Instance,NonPublic,GetField'
        $consoleHost.GetType().GetField('standardOutputWriter', $bindingFlags).SetValue($consoleHost, [Console]::Out)
        $consoleHost.GetType().GetField('standardErrorWriter', $bindingFlags).SetValue($consoleHost, [Console]::Error)
    } catch {
    }
}

function Stop-Script([string] $Message) {
    Write-Host $Message
    exit 1
}

$principal = New-Object Security.Principal.WindowsPrincipal([Security.Principal.WindowsIdentity]::GetCurrent())
if (-not $principal.IsInRole([Security.Principal.WindowsBuiltInRole]::Administrator)) {
    Stop-Script 'This script must be executed as Administrator.'
}
if (-not $PSVersionTable -or $PSVersionTable.PSVersion.Major -lt 2) {
    Stop-Script 'This script must be run on powershell version >= 2.0.'
}
if ($PSVersionTable.PSEdition -eq 'Core') {
    Stop-Script 'This script is running from PowerShell Core (pwsh.exe). Please run it from Powershell (powershell.exe).'
}
$buildVersion = $PSVersionTable.BuildVersion
if (-not ($buildVersion.Major -gt 6 -or ($buildVersion.Major -eq 6 -and $buildVersion.Minor -ge 1))) {
    Stop-Script 'This script must be run on windows version >= 6.1 (Windows Server 2008r2 / Windows Desktop 7).'
}

# ---- command line ------------------------------------------------------------------------------

$ForceImdsV1 = $false
$Minimal = $false
$NoExtension = $false
$ForceTarCollectionScriptResult = $false
$DisableCsharpCompilation = $false
$LowPriority = $false
$Stats = $false
$StatsToFile = $false
$SkipPrintFileLocation = $false
$OutputPath = $null
foreach ($argument in $args) {
    $word = [string] $argument
    switch -CaseSensitive ($word) {
        '--force-imdsv1' { $ForceImdsV1 = $true }
        '--minimal' { $Minimal = $true }
        '--no-extension' { $NoExtension = $true }
        '--force-tar-collection-script-result' { $ForceTarCollectionScriptResult = $true }
        '--disable-csharp-compilation' { $DisableCsharpCompilation = $true }
        '--low-priority' { $LowPriority = $true }
        '--stats' { $Stats = $true }
        '--stats-to-file' { $StatsToFile = $true }
        '--skip-print-file-location' { $SkipPrintFileLocation = $true }
        default {
            if ($null -eq $OutputPath -and -not $word.StartsWith('--')) { $OutputPath = $word }
        }
    }
}

function Set-ScriptPriority {
    [System.Threading.Thread]::CurrentThread.Priority = 'Lowest'
}

if ($LowPriority) { Set-ScriptPriority }

# ---- output helpers ----------------------------------------------------------------------------

# Errors are reported, never raised: under 'Stop' a plain Write-Error would end the script.
function Out-Error([string] $Message) {
    Write-Error -Message $Message -ErrorAction Continue
}

# A relative output path is taken from the shell's file-system location, which .NET calls do
# not know.
function Resolve-OutputPath([string] $Path) {
    if ([System.IO.Path]::IsPathRooted($Path)) { return $Path }
    return (Join-Path (Get-Location -PSProvider FileSystem).ProviderPath $Path)
}

if ($null -eq $OutputPath) {
    $name = ''
    try { $name = [string] (hostname) } catch { $name = '' }
    $OutputPath = "kavet-collect-$name-$(Get-Date -Format 'yyyy-MM-dd-HH-mm')"
}
$OutputPath = Resolve-OutputPath $OutputPath
$statsLogFile = Join-Path (Split-Path -Parent $OutputPath) 'script-stats.log'

function Write-Stats([string] $Stage) {
    if (-not $Stats -and -not $StatsToFile) { return }
    try {
        $process = Get-Process -Id $PID
        $cpuUsage = $process.TotalProcessorTime.TotalSeconds
        $memoryUsage = $process.WorkingSet64
        $line = "ScriptStats: $(Get-Date -Format 'yyyy-MM-dd HH:mm:ss'),$Stage,$cpuUsage,$memoryUsage"
        if ($Stats) {
            Write-Host $line
        } else {
            Add-Content -LiteralPath $statsLogFile -Value $line
        }
    } catch {
        Out-Error "Failed writing statistics: $_"
    }
}

# Runs the collector with its folder; a collector that throws costs only its folder.
function Output-ToDir([string] $Dir, [string] $SubDir, [scriptblock] $Collector) {
    $fullPath = Join-Path $Dir $SubDir
    try {
        New-Item -ItemType Directory -Path $fullPath -Force | Out-Null
        & $Collector $fullPath
    } catch {
        Out-Error "Error while collecting info for '$( $SubDir )': $_"
        $_ | Out-File -FilePath "$( $fullPath ).error"
    }
}

# Runs the block with the file's path; a block that throws costs only that file, whose error
# goes into FILE.error.
function Output-ToFile([string] $Dir, [string] $File, [scriptblock] $Block, [bool] $ShowError = $true) {
    $fullPath = Join-Path $Dir $File
    try {
        & $Block $fullPath
    } catch {
        if ($ShowError) { Out-Error "Error while collecting info for '$( $File )': $_" }
        $_ | Out-File -FilePath "$( $fullPath ).error"
    }
}

function Export-CsvFile([string] $Path) {
    $input | Export-Csv -Path $Path -NoTypeInformation -Encoding UTF8
}

# Runs a program into FILE (its standard error into FILE.error) and stops it after
# $START_PROCESS_TIMEOUT seconds.
function Run-ProcessWithTimeout([string] $Cmd, [string] $Arguments, [string] $Dir, [string] $File, [bool] $CaptureOutput = $true) {
    Output-ToFile $Dir $File {
        param($outPath)
        $errPath = "$outPath.error"
        $startArgs = @{ FilePath = $Cmd; RedirectStandardError = $errPath; NoNewWindow = $true; PassThru = $true }
        if ($CaptureOutput) { $startArgs['RedirectStandardOutput'] = $outPath }
        if ($Arguments) { $startArgs['ArgumentList'] = $Arguments }
        $process = Start-Process @startArgs
        # Holding the handle keeps the exit code readable after the process has ended.
        try { $handle = $process.Handle } catch { }
        $exited = $false
        try {
            $exited = $process.WaitForExit($START_PROCESS_TIMEOUT * 1000)
        } catch {
            if ("$_" -like '*Process has exited, so the requested information is not available*') {
                $exited = $true
            } else {
                throw
            }
        }
        if (-not $exited) {
            try { $process.Kill() } catch { }
            Start-Sleep -Seconds 5
            $message = "$Cmd timed out, killing"
            Write-Host $message
            Add-Content -LiteralPath $errPath -Value $message
        } else {
            $code = $null
            try { $code = $process.ExitCode } catch { }
            if ($code -ne $null -and $code -ne 0) {
                $strCode = [string] $code
                $message = "$Cmd exited with $strCode"
                Add-Content -LiteralPath $errPath -Value $message
                Write-Host $message
            }
        }
        if ((Test-Path -LiteralPath $errPath) -and (Get-Item -LiteralPath $errPath).Length -eq 0) {
            Remove-Item -LiteralPath $errPath -Force
        }
    }
}

# ---- C# classes --------------------------------------------------------------------------------

$csharpSource = @'
using System;
using System.ComponentModel;
using System.Runtime.InteropServices;

public static class FirmwareTables {
    [DllImport("kernel32.dll", SetLastError = true)]
    private static extern uint GetSystemFirmwareTable(uint provider, uint tableId, IntPtr buffer, uint bufferSize);

    public static byte[] GetRSMBTable() {
        const uint rsmb = 0x52534D42;
        uint size = GetSystemFirmwareTable(rsmb, 0, IntPtr.Zero, 0);
        if (size == 0) throw new Win32Exception(Marshal.GetLastWin32Error());
        IntPtr buffer = Marshal.AllocHGlobal((int)size);
        try {
            uint written = GetSystemFirmwareTable(rsmb, 0, buffer, size);
            if (written != size) throw new Win32Exception(Marshal.GetLastWin32Error());
            byte[] table = new byte[size];
            Marshal.Copy(buffer, table, 0, (int)size);
            return table;
        } finally {
            Marshal.FreeHGlobal(buffer);
        }
    }
}

[StructLayout(LayoutKind.Sequential)]
public class MEMORYSTATUSEX {
    public uint Length;
    public uint MemoryLoad;
    public ulong TotalPhys;
    public ulong AvailPhys;
    public ulong TotalPageFile;
    public ulong AvailPageFile;
    public ulong TotalVirtual;
    public ulong AvailVirtual;
    public ulong AvailExtendedVirtual;
}

public static class Memory {
    [DllImport("kernel32.dll", SetLastError = true)]
    [return: MarshalAs(UnmanagedType.Bool)]
    private static extern bool GlobalMemoryStatusEx([In, Out] MEMORYSTATUSEX buffer);

    public static MEMORYSTATUSEX GetMemoryStatus() {
        MEMORYSTATUSEX status = new MEMORYSTATUSEX();
        status.Length = (uint)Marshal.SizeOf(typeof(MEMORYSTATUSEX));
        if (!GlobalMemoryStatusEx(status)) throw new Win32Exception(Marshal.GetLastWin32Error());
        return status;
    }
}

public static class Numa {
    private const int RelationNumaNode = 1;
    private const int ErrorInsufficientBuffer = 122;

    [DllImport("kernel32.dll", SetLastError = true)]
    [return: MarshalAs(UnmanagedType.Bool)]
    private static extern bool GetLogicalProcessorInformationEx(int relationship, IntPtr buffer, ref uint length);

    public static int GetNumaRelation() {
        uint length = 0;
        if (GetLogicalProcessorInformationEx(RelationNumaNode, IntPtr.Zero, ref length)) {
            throw new Win32Exception(Marshal.GetLastWin32Error());
        }
        int error = Marshal.GetLastWin32Error();
        if (error != ErrorInsufficientBuffer) throw new Win32Exception(error);
        IntPtr buffer = Marshal.AllocHGlobal((int)length);
        try {
            if (!GetLogicalProcessorInformationEx(RelationNumaNode, buffer, ref length)) {
                throw new Win32Exception(Marshal.GetLastWin32Error());
            }
            // Records are of varying size: Relationship, then Size, both 32 bits.
            int count = 0;
            int offset = 0;
            while (offset + 8 <= (int)length) {
                int size = Marshal.ReadInt32(buffer, offset + 4);
                if (size <= 0) break;
                offset += size;
                count++;
            }
            return count;
        } finally {
            Marshal.FreeHGlobal(buffer);
        }
    }
}
'@

$csharpError = $null

# Add-Type must run before the current directory changes (PowerShell 2 compiles there).
function Compile-CSharpSource {
    try {
        Add-Type -TypeDefinition $csharpSource -Language CSharp
    } catch {
        $script:csharpError = $_
        Out-Error "Failed compiling C# classes: $_"
    }
}

function Assert-CSharpCompiled {
    if ($csharpError -ne $null) { throw $csharpError }
}

# ---- cloud metadata ----------------------------------------------------------------------------

# The body of a 200 answer as UTF-8 text, else $null.
function Read-WebResponseIfSuccessful([string] $Method, [string] $Url, [hashtable] $Headers) {
    try {
        $request = [System.Net.WebRequest]::Create($Url)
        $request.Method = $Method
        $request.Timeout = $HTTP_REQUEST_TIMEOUT_MILLISECONDS
        $request.ReadWriteTimeout = $HTTP_REQUEST_TIMEOUT_MILLISECONDS
        foreach ($key in $Headers.Keys) { $request.Headers.Add($key, $Headers[$key]) }
        if ($Method -eq 'PUT') { $request.ContentLength = 0 }
        $response = $request.GetResponse()
        try {
            if ([int] $response.StatusCode -ne 200) { return $null }
            $reader = New-Object System.IO.StreamReader($response.GetResponseStream(), [System.Text.Encoding]::UTF8)
            try {
                return $reader.ReadToEnd()
            } finally {
                $reader.Close()
            }
        } finally {
            $response.Close()
        }
    } catch {
        return $null
    }
}

function Retry-ReadWebResponseIfSuccessful([string] $Method, [string] $Url, [hashtable] $Headers) {
    for ($attempt = 0; $attempt -lt $HTTP_REQUEST_RETRIES; $attempt++) {
        $body = Read-WebResponseIfSuccessful $Method $Url $Headers
        if ($body -ne $null) { return $body }
    }
    return $null
}

# Writes the answer of a metadata request into FILE; no answer fails only that file.
function Write-MetadataValue([string] $Dir, [string] $File, [string] $Url, [hashtable] $Headers) {
    Output-ToFile $Dir $File {
        param($path)
        $value = Retry-ReadWebResponseIfSuccessful 'GET' $Url $Headers
        if ($value -eq $null) { throw "no answer from $Url" }
        $value | Out-File -FilePath $path
    }
}

function Get-AwsMetadata([string] $Dir) {
    $token = Retry-ReadWebResponseIfSuccessful 'PUT' "$AWS_IMDS_BASE_URL/api/token" @{ 'X-aws-ec2-metadata-token-ttl-seconds' = '21600' }
    $document = $null
    if ($token -ne $null) {
        $document = Retry-ReadWebResponseIfSuccessful 'GET' "$AWS_IMDS_BASE_URL/dynamic/instance-identity/document" @{ 'X-aws-ec2-metadata-token' = $token }
    }
    if ($document -eq $null) {
        $document = Retry-ReadWebResponseIfSuccessful 'GET' "$AWS_IMDS_BASE_URL/dynamic/instance-identity/document" @{}
    }
    if ($document -eq $null) {
        Remove-Item -LiteralPath $Dir -Recurse -Force
        return
    }
    if ($ForceImdsV1) { $token = $null }
    Write-Host 'Collecting AWS IMDS identity document'
    Output-ToFile $Dir 'instance_identity_document.json' { param($path) $document | Out-File -FilePath $path }
    Write-Host 'Collecting AWS metadata'
    Get-AwsMetadataCategory $Dir 'instance-id' $token
}

function Get-AwsMetadataCategory([string] $Dir, [string] $Category, $Token) {
    Write-Host "Collecting metadata $Category"
    if ($Token -ne $null) {
        Write-Host 'Using IMDSv2'
        $headers = @{ 'X-aws-ec2-metadata-token' = $Token }
    } else {
        Write-Host 'Using IMDSv1'
        $headers = @{}
    }
    Write-MetadataValue $Dir $Category "$AWS_IMDS_BASE_URL/meta-data/$Category" $headers
}

function Get-VelmoraCloudMetadata([string] $Dir) {
    $headers = @{ 'Metadata-Vendor' = 'Velmora' }
    if ((Read-WebResponseIfSuccessful 'GET' "$VCLP_IMDS_BASE_URL/" $headers) -eq $null) {
        Remove-Item -LiteralPath $Dir -Recurse -Force
        return
    }
    Write-Host 'Collecting Velmora Cloud metadata'
    Write-MetadataValue $Dir 'id' "$VCLP_IMDS_BASE_URL/id" $headers
    Write-MetadataValue $Dir 'name' "$VCLP_IMDS_BASE_URL/name" $headers
}

function Get-AzureMetadata([string] $Dir) {
    $headers = @{ 'Metadata' = 'True' }
    if ((Retry-ReadWebResponseIfSuccessful 'GET' "$AZURE_IMDS_BASE_URL/?api-version=2017-04-02" $headers) -eq $null) {
        Remove-Item -LiteralPath $Dir -Recurse -Force
        return
    }
    Write-Host 'Collecting Azure metadata'
    Write-MetadataValue $Dir 'vm_id' "$AZURE_IMDS_BASE_URL/vmId?api-version=2017-04-02&format=text" $headers
}

# ---- collectors --------------------------------------------------------------------------------

function Get-SelfVersion([string] $Dir) {
    Write-Host 'Collecting self version info'
    Output-ToFile $Dir 'version.txt' { param($path) $SCRIPT_GIT_HASH | Out-File -FilePath $path }
}

# Characters Windows forbids in file names are dropped.
function Sanitize-FileName([string] $Name) {
    return [string]::Join('', $Name.Split([System.IO.Path]::GetInvalidFileNameChars()))
}

# A single-quoted YAML scalar: inner single quotes are doubled.
function Escape-YamlString([string] $Text) {
    return $Text.Replace("'", "''")
}

function Get-IisSites([string] $ConfigFile, [string] $Dir) {
    $config = New-Object System.Xml.XmlDocument
    $config.Load($ConfigFile)
    $paths = New-Object System.Collections.ArrayList
    $configMap = @{}
    $siteIndex = 0
    foreach ($site in $config.SelectNodes('configuration/system.applicationHost/sites/site')) {
        $applications = @($site.SelectNodes('application'))
        $applicationPaths = [string]::Join(' ', @($applications | ForEach-Object { $_.GetAttribute('path') }))
        $appIndex = 0
        foreach ($application in $applications) {
            $virtualDirectories = @($application.SelectNodes('virtualDirectory'))
            $directoryPaths = [string]::Join(' ', @($virtualDirectories | ForEach-Object { $_.GetAttribute('path') }))
            $dirIndex = 0
            foreach ($virtualDirectory in $virtualDirectories) {
                $physicalPath = $virtualDirectory.GetAttribute('physicalPath')
                if ($physicalPath) {
                    # Once per path: a key written twice makes the YAML map invalid.
                    if (-not $paths.Contains($physicalPath)) { [void] $paths.Add($physicalPath) }
                    # The configuration writes paths such as %SystemDrive%\inetpub\wwwroot. A path
                    # that cannot even be probed costs only its own copy.
                    $hasWebConfig = $false
                    try {
                        $webConfig = [System.IO.Path]::Combine([System.Environment]::ExpandEnvironmentVariables($physicalPath), 'web.config')
                        $hasWebConfig = Test-Path -LiteralPath $webConfig -PathType Leaf
                    } catch {
                        Out-Error "Error while probing '$physicalPath': $_"
                    }
                    if ($hasWebConfig) {
                        $copyName = Sanitize-FileName "$($site.GetAttribute('name')).$applicationPaths.$directoryPaths.$($siteIndex)_$($appIndex)_$($dirIndex).web.config"
                        if ($copyName.Length -gt 100) { $copyName = "$($siteIndex)_$($appIndex)_$($dirIndex).web.config" }
                        Output-ToFile $Dir $copyName {
                            param($path)
                            [System.IO.File]::Copy($webConfig, $path, $true)
                            $configMap[$physicalPath] = $copyName
                        }
                    }
                }
                $dirIndex++
            }
            $appIndex++
        }
        $siteIndex++
    }

    Output-ToFile $Dir 'virtualDirectories.yml' {
        param($path)
        Add-Content -LiteralPath $path -Encoding UTF8 -Value 'paths:'
        foreach ($physicalPath in $paths) {
            $expandedPath = [System.Environment]::ExpandEnvironmentVariables($physicalPath)
            $exists = $false
            try { $exists = Test-Path -LiteralPath $expandedPath } catch { }
            $isUNC = $expandedPath.StartsWith('\\')
            Add-Content -LiteralPath $path -Encoding UTF8 -Value "  '$(Escape-YamlString $physicalPath)':"
            Add-Content -LiteralPath $path -Encoding UTF8 -Value "    expandedPath: '$(Escape-YamlString $expandedPath)'"
            Add-Content -LiteralPath $path -Encoding UTF8 -Value "    exists: $exists"
            Add-Content -LiteralPath $path -Encoding UTF8 -Value "    isUNC: $isUNC"
        }
    }
    Output-ToFile $Dir 'virtualDirectoryConfigMap.yml' {
        param($path)
        New-Item -ItemType File -Path $path -Force | Out-Null
        foreach ($key in $configMap.Keys) {
            Add-Content -LiteralPath $path -Encoding UTF8 -Value "'$( Escape-YamlString $key )': '$( Escape-YamlString $configMap[$key] )'"
        }
    }
}

function Get-IisInfo([string] $Dir) {
    Write-Host 'Collecting IIS Info'
    if (-not (Test-Path -Path 'HKLM:\SOFTWARE\Microsoft\InetStp')) { return }
    Output-ToFile $Dir 'installed' { param($path) New-Item -ItemType File -Path $path -Force | Out-Null }
    $iisConfigFile = Join-Path $env:WinDir 'System32\Inetsrv\Config\applicationHost.config'
    if (-not (Test-Path -LiteralPath $iisConfigFile -PathType Leaf)) { return }
    $configsDir = Join-Path $Dir 'configs'
    New-Item -ItemType Directory -Path $configsDir -Force | Out-Null
    Write-Host "Copying '$iisConfigFile' to '$configsDir'"
    Output-ToFile $configsDir 'applicationHost.config' { param($path) [System.IO.File]::Copy($iisConfigFile, $path, $true) }
    Write-Host 'Collecting IIS Sites Info'
    $sitesDir = Join-Path $Dir 'sites'
    New-Item -ItemType Directory -Path $sitesDir -Force | Out-Null
    Get-IisSites $iisConfigFile $sitesDir
}

function Get-CommandOutputs([string] $Dir) {
    Write-Host 'Collecting command outputs'
    Run-ProcessWithTimeout 'hostname.exe' '' $Dir 'hostname.txt'
    if (-not $Minimal) {
        Run-ProcessWithTimeout 'netstat.exe' '-a -n -o -b' $Dir 'netstat_all.txt'
    }
}

# Win32_Service runs as a job: a busy WMI service gives a partial list instead of a hang.
function Get-Services([string] $Path) {
    $job = Start-Job -ScriptBlock {
        Get-WmiObject -Class Win32_Service -Property DisplayName, State, StartMode, Status, StartName, ProcessId, PathName
    }
    try {
        for ($check = 1; $check -le 20; $check++) {
            if ($job.State -ne 'Running' -and $job.State -ne 'NotStarted') { break }
            if ($check -lt 20) { Start-Sleep -Seconds 1 }
        }
        if ($job.State -eq 'Running' -or $job.State -eq 'NotStarted') {
            Write-Host 'Get-WmiObject Win32_Service job is still running'
        }
        Receive-Job -Job $job |
            Select-Object -First $listHardLimit -Property DisplayName, State, StartMode, Status, StartName, ProcessId, PathName |
            Export-CsvFile $Path
    } finally {
        Stop-Job -Job $job -ErrorAction SilentlyContinue
        Remove-Job -Job $job -Force -ErrorAction SilentlyContinue
    }
}

# Win32_NetworkAdapterConfiguration with every list value joined by ";".
function Get-NetworkAdapterConfigs([string] $Path) {
    Get-WmiObject -Class Win32_NetworkAdapterConfiguration | ForEach-Object {
        $row = New-Object PSObject
        foreach ($property in $_.Properties) {
            $value = $property.Value
            if ($value -is [array]) { $value = [string]::Join(';', @($value | ForEach-Object { [string] $_ })) }
            $row | Add-Member -MemberType NoteProperty -Name $property.Name -Value $value
        }
        $row
    } | Export-CsvFile $Path
}

function Get-WmiInfo([string] $Dir) {
    Write-Host 'Collecting WMI Info'
    Output-ToFile $Dir 'os.csv' { param($path) Get-WmiObject -Class Win32_OperatingSystem | Export-CsvFile $path }
    Output-ToFile $Dir 'bios.csv' { param($path) Get-WmiObject -Class Win32_BIOS | Export-CsvFile $path }
    Output-ToFile $Dir 'networkAdapter.csv' { param($path) Get-WmiObject -Class Win32_NetworkAdapter | Export-CsvFile $path }
    Output-ToFile $Dir 'networkAdapterConfig.csv' { param($path) Get-NetworkAdapterConfigs $path }
    Output-ToFile $Dir 'computerSystem.csv' { param($path) Get-WmiObject -Class Win32_ComputerSystem | Export-CsvFile $path }
    Output-ToFile $Dir 'computerSystemProduct.csv' { param($path) Get-WmiObject -Class Win32_ComputerSystemProduct | Export-CsvFile $path }
    Output-ToFile $Dir 'diskDrives.csv' { param($path) Get-WmiObject -Class Win32_DiskDrive | Export-CsvFile $path }
    Output-ToFile $Dir 'diskPartitions.csv' {
        param($path)
        Get-WmiObject -Class Win32_LogicalDisk |
            Select-Object -Property Caption, DriveType, DeviceID, VolumeName, FileSystem, Size, FreeSpace |
            Export-CsvFile $path
    }
    Output-ToFile $Dir 'processors.csv' { param($path) Get-WmiObject -Class Win32_Processor | Export-CsvFile $path }
    Output-ToFile $Dir 'memory.csv' { param($path) Get-WmiObject -Class Win32_PhysicalMemory | Export-CsvFile $path }
    Output-ToFile $Dir 'services.csv' { param($path) Get-Services $path }
}

function Get-PowerShellPrimitives([string] $Dir) {
    Write-Host 'Collecting Info from PowerShell primitives'
    Output-ToFile $Dir 'psversiontable.csv' { param($path) New-Object PSObject -Property $PSVersionTable | Export-CsvFile $path }
    Output-ToFile $Dir 'processes.csv' {
        param($path)
        Get-Process | Select-Object -First $listHardLimit -Property Id, Path | Export-CsvFile $path
    }
    Output-ToFile $Dir 'firmware.txt' { param($path) $env:firmware_type | Out-File -FilePath $path }
    Output-ToFile $Dir 'bitlocker_volumes.csv' { param($path) Get-BitLockerVolume | Export-CsvFile $path } $false
}

function Get-FrameworkTables([string] $Dir) {
    if ($DisableCsharpCompilation) { return }
    Write-Host 'Collecting framework tables'
    Output-ToFile $Dir 'rsmb' {
        param($path)
        Assert-CSharpCompiled
        [System.IO.File]::WriteAllBytes($path, [FirmwareTables]::GetRSMBTable())
    }
}

function Get-NumaNodes([string] $Dir) {
    if ($DisableCsharpCompilation) { return }
    Write-Host 'Collecting NUMA nodes info'
    Output-ToFile $Dir 'nodes_count.txt' {
        param($path)
        Assert-CSharpCompiled
        $count = [Numa]::GetNumaRelation()
        [System.IO.File]::WriteAllBytes($path, [System.Text.Encoding]::ASCII.GetBytes([string] $count))
    }
}

function Get-CSharpInfo([string] $Dir) {
    Write-Host 'Collecting Data Using CSharp APIs'
    Output-ToFile $Dir 'processorCount.txt' { param($path) [System.Environment]::ProcessorCount | Out-File -FilePath $path }
    Output-ToFile $Dir 'drives.csv' { param($path) [System.IO.DriveInfo]::GetDrives() | Export-CsvFile $path }
    if (-not $DisableCsharpCompilation) {
        Output-ToFile $Dir 'memoryStatus.csv' {
            param($path)
            Assert-CSharpCompiled
            [Memory]::GetMemoryStatus() |
                Select-Object -Property Length, MemoryLoad, TotalPhys, AvailPhys, TotalPageFile, AvailPageFile, TotalVirtual, AvailVirtual, AvailExtendedVirtual |
                Export-CsvFile $path
        }
    }
}

# SQL Server instances and their editions from the SQL Server WMI provider.
function Get-SqlServers([string] $Dir) {
    $hasProvider = $false
    try {
        $hasProvider = @(Get-WmiObject -Namespace 'root\Microsoft' -Class '__NAMESPACE' | Where-Object { $_.Name -eq 'sqlServer' }).Count -gt 0
    } catch {
    }
    if (-not $hasProvider) { return }
    Output-ToFile $Dir 'sqlservers.csv' {
        param($path)
        $rows = @()
        foreach ($namespace in @(Get-WmiObject -Namespace 'root\Microsoft\sqlServer' -Class '__NAMESPACE' | Where-Object { $_.Name -like 'ComputerManagement*' })) {
            $properties = Get-WmiObject -Namespace "root\Microsoft\sqlServer\$($namespace.Name)" -Class SqlServiceAdvancedProperty -Filter 'SqlServiceType = 1' |
                Where-Object { $_.PropertyStrValue -ne $null -and $_.PropertyStrValue.Trim() -ne '' }
            foreach ($group in @($properties | Group-Object -Property ServiceName)) {
                $instanceId = @($group.Group | Where-Object { $_.PropertyName -eq 'InstanceID' } | ForEach-Object { $_.PropertyStrValue })
                $skuName = @($group.Group | Where-Object { $_.PropertyName -eq 'SKUNAME' } | ForEach-Object { $_.PropertyStrValue })
                $row = New-Object PSObject
                $row | Add-Member -MemberType NoteProperty -Name 'InstanceID' -Value ([string] ($instanceId | Select-Object -First 1))
                $row | Add-Member -MemberType NoteProperty -Name 'SKUNAME' -Value ([string] ($skuName | Select-Object -First 1))
                $rows += $row
            }
        }
        $rows | Export-CsvFile $path
    }
}

# One row per key below the Uninstall key, at any depth.
function Get-UninstallEntries([string] $Key, [string] $Path) {
    Get-ChildItem -Path $Key -Recurse | ForEach-Object {
        $entry = $_
        $row = New-Object PSObject
        foreach ($name in @('DisplayName', 'InstallSource', 'Publisher', 'DisplayVersion', 'InstallLocation', 'InstallDate', 'InstanceId')) {
            $row | Add-Member -MemberType NoteProperty -Name $name -Value $entry.GetValue($name)
        }
        $row
    } | Select-Object -First $listHardLimit | Export-CsvFile $Path
}

function Get-RegistryItems([string] $Dir) {
    Write-Host 'Collecting items from registry'
    Output-ToFile $Dir 'uninstall.csv' { param($path) Get-UninstallEntries 'HKLM:\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall' $path }
    Output-ToFile $Dir 'uninstall_wow64.csv' { param($path) Get-UninstallEntries 'HKLM:\SOFTWARE\Wow6432Node\Microsoft\Windows\CurrentVersion\Uninstall' $path }
}

# ---- packing -----------------------------------------------------------------------------------
# (identical in both collection scripts)

function Archive-Files([System.IO.DirectoryInfo] $Src, [string] $OutputPath) {
    if ($NoExtension) {
        $zipPath = $OutputPath
        $tarPath = $OutputPath
        $tgzPath = $OutputPath
    } else {
        $zipPath = "$OutputPath.zip"
        $tarPath = "$OutputPath.tar"
        $tgzPath = "$OutputPath.tar.gz"
    }
    foreach ($candidate in @($zipPath, $tarPath, $tgzPath)) {
        if (Test-Path -LiteralPath $candidate) { Remove-Item -LiteralPath $candidate -Force }
    }
    if ($ForceTarCollectionScriptResult) {
        Write-Host 'Attempting to tar files.'
        Tar-Files $Src $tarPath
        Try-CompressFile $tarPath
        return
    }
    if (-not (Try-ZipFiles $Src $zipPath)) {
        if (Test-Path -LiteralPath $zipPath) { Remove-Item -LiteralPath $zipPath -Force }
        Write-Host 'Could not zip files. Attempting to tar files.'
        Tar-Files $Src $tarPath
        Try-CompressFile $tarPath
    }
}

function Try-ZipFiles([System.IO.DirectoryInfo] $Src, [string] $Dest) {
    if (-not $SkipPrintFileLocation) { Write-Host "Zipping folder '$( $Src.FullName )' to '$( $Dest )'" }
    return (Try-ZipFilesUsingDotNet $Src $Dest)
}

function Try-ZipFilesUsingDotNet([System.IO.DirectoryInfo] $Src, [string] $Dest) {
    try {
        Add-Type -AssemblyName System.IO.Compression.FileSystem
    } catch {
        return $false
    }
    try {
        [System.IO.Compression.ZipFile]::CreateFromDirectory($Src.FullName, $Dest)
        return $true
    } catch {
        Out-Error "Failed zipping files: $_"
        return $false
    }
}

function Tar-Files([System.IO.DirectoryInfo] $Src, [string] $Dest) {
    Write-Host "Tarring folder '$( $Src )' to '$( $Dest )'"
    $root = $Src.FullName.TrimEnd('\') + '\'
    $stream = New-Object System.IO.FileStream($Dest, [System.IO.FileMode]::Create, [System.IO.FileAccess]::Write)
    try {
        # Files only, hidden ones too (Get-ChildItem -LiteralPath -Recurse is unreliable in 2.0).
        foreach ($fullName in [System.IO.Directory]::GetFiles($Src.FullName, '*', [System.IO.SearchOption]::AllDirectories)) {
            # A file that cannot be read or named in a tar is left out; the others still go in.
            try {
                Write-TarFile $stream $fullName $fullName.Substring($root.Length)
            } catch {
                Out-Error "Could not tar file '$fullName', skipping: $_"
            }
        }
        $stream.Write((New-Object byte[] 1024), 0, 1024)
    } finally {
        $stream.Close()
    }
}

# One ustar entry: a 512-byte header, the file's bytes, NUL bytes up to the next 512.
function Write-TarFile([System.IO.Stream] $Stream, [string] $FullName, [string] $RelativeName) {
    function Set-TarField([byte[]] $Header, [int] $Offset, [int] $Length, [string] $Text) {
        # ASCII only: any other character becomes "?".
        $bytes = [System.Text.Encoding]::ASCII.GetBytes($Text)
        for ($i = 0; $i -lt $Length; $i++) {
            if ($i -lt $bytes.Length) { $Header[$Offset + $i] = $bytes[$i] } else { $Header[$Offset + $i] = 0 }
        }
    }

    if ($RelativeName.Length -le 100) {
        $name = $RelativeName
        $prefix = ''
    } else {
        $cut = $RelativeName.Substring($RelativeName.Length - 100).IndexOf('\')
        if ($cut -lt 0) { throw "$RelativeName is too long a name to be stored in a tar" }
        $splitAt = $RelativeName.Length - 100 + $cut
        $prefix = $RelativeName.Substring(0, $splitAt)
        $name = $RelativeName.Substring($splitAt + 1)
        if ($prefix.Length -gt 155) { throw "$RelativeName is too long a name to be stored in a tar" }
    }
    # Read whole before anything is written, so that a failed read leaves no broken entry.
    $content = [System.IO.File]::ReadAllBytes($FullName)

    $header = New-Object byte[] 512
    Set-TarField $header 0 100 $name
    Set-TarField $header 100 8 '000777'
    Set-TarField $header 108 8 '0'
    Set-TarField $header 116 8 '0'
    Set-TarField $header 124 12 ([Convert]::ToString([long] $content.Length, 8))
    Set-TarField $header 136 12 '0'
    Set-TarField $header 148 8 '        '
    Set-TarField $header 156 1 '0'
    Set-TarField $header 257 6 'ustar'
    Set-TarField $header 263 2 '00'
    Set-TarField $header 329 8 '0'
    Set-TarField $header 337 8 '0'
    Set-TarField $header 345 155 $prefix
    $checksum = 0
    foreach ($b in $header) { $checksum += $b }
    Set-TarField $header 148 8 ([Convert]::ToString($checksum, 8).PadLeft(6, '0'))

    $Stream.Write($header, 0, 512)
    $Stream.Write($content, 0, $content.Length)
    $padding = (512 - ($content.Length % 512)) % 512
    if ($padding -gt 0) { $Stream.Write((New-Object byte[] $padding), 0, $padding) }
}

function Try-CompressFile([string] $TarPath) {
    $gzPath = "$TarPath.gz"
    try {
        $source = [System.IO.File]::OpenRead($TarPath)
        try {
            $target = [System.IO.File]::Create($gzPath)
            try {
                $gzip = New-Object System.IO.Compression.GZipStream($target, [System.IO.Compression.CompressionMode]::Compress)
                try {
                    $buffer = New-Object byte[] 4096
                    while (($read = $source.Read($buffer, 0, 4096)) -gt 0) { $gzip.Write($buffer, 0, $read) }
                } finally {
                    $gzip.Close()
                }
            } finally {
                $target.Close()
            }
        } finally {
            $source.Close()
        }
        Remove-Item -LiteralPath $TarPath -Force
        if ($NoExtension) { Move-Item -LiteralPath $gzPath -Destination $TarPath -Force }
    } catch {
        Out-Error "Failed compressing tar file: $_"
        # A partial .gz beside the tar would be fetched in its place.
        if ((Test-Path -LiteralPath $TarPath) -and (Test-Path -LiteralPath $gzPath)) {
            Remove-Item -LiteralPath $gzPath -Force -ErrorAction SilentlyContinue
        }
    }
}

# ---- main --------------------------------------------------------------------------------------

Write-Stats 'start'
if (-not $DisableCsharpCompilation) { Compile-CSharpSource }
[System.IO.Directory]::SetCurrentDirectory((Get-Location -PSProvider FileSystem).ProviderPath)

$tempDir = Join-Path ([System.IO.Path]::GetTempPath()) ([System.Guid]::NewGuid().ToString())
New-Item -ItemType Directory -Path $tempDir -Force | Out-Null

$collectors = @{}
$collectors['version'] = ${function:Get-SelfVersion}
$collectors['iis'] = ${function:Get-IisInfo}
$collectors['cmds'] = ${function:Get-CommandOutputs}
$collectors['wmi'] = ${function:Get-WmiInfo}
$collectors['ps'] = ${function:Get-PowerShellPrimitives}
$collectors['framework_tables'] = ${function:Get-FrameworkTables}
$collectors['numa'] = ${function:Get-NumaNodes}
$collectors['csharp'] = ${function:Get-CSharpInfo}
$collectors['sqlserver'] = ${function:Get-SqlServers}
$collectors['aws'] = ${function:Get-AwsMetadata}
$collectors['hvx'] = ${function:Get-VelmoraCloudMetadata}
$collectors['azure'] = ${function:Get-AzureMetadata}
if (-not $Minimal) { $collectors['reg'] = ${function:Get-RegistryItems} }

New-Item -ItemType File -Path (Join-Path $tempDir 'windows') -Force | Out-Null
(Get-Date).ToUniversalTime().ToString('O') | Out-File -FilePath (Join-Path $tempDir 'timestamp')

foreach ($key in @($collectors.Keys)) {
    Output-ToDir $tempDir $key $collectors[$key] | Out-Null
    Write-Stats $key
}

Archive-Files (Get-Item -LiteralPath $tempDir) $OutputPath
Remove-Item -LiteralPath $tempDir -Recurse -Force -ErrorAction SilentlyContinue
Write-Stats 'end'
