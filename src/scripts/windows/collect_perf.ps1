# Kavet Windows performance collection: samples the utilisation counters and the few tables
# that match the result to its machine into a temporary folder, one sub-folder per collector,
# and packs the folder into one archive (zip, else tar.gz or tar).
# Usage: collect_perf.ps1 [OUTPUT_PATH] [--collect-netstat] [--force-tar-collection-script-result] [--low-priority]
# Runs under Windows PowerShell 2.0 and later; keep the text ASCII and the syntax of 2.0.
# Errors keep the shell's default action (Continue): only those that end a command reach the
# side files.

$SCRIPT_GIT_HASH = 'SCRIPT_GIT_HASH_PLACEHOLDER'
$START_PROCESS_TIMEOUT = 3

# ---- command line ------------------------------------------------------------------------------

$CollectNetstat = $false
$ForceTarCollectionScriptResult = $false
$LowPriority = $false
# The packing below is shared with the full script, whose flags these two are.
$NoExtension = $false
$SkipPrintFileLocation = $false
$OutputPath = $null
foreach ($argument in $args) {
    $word = [string] $argument
    switch -CaseSensitive ($word) {
        '--collect-netstat' { $CollectNetstat = $true }
        '--force-tar-collection-script-result' { $ForceTarCollectionScriptResult = $true }
        '--low-priority' { $LowPriority = $true }
        default {
            # Any other flag is ignored; the caller passes the output path first.
            if ($null -eq $OutputPath -and -not $word.StartsWith('--')) { $OutputPath = $word }
        }
    }
}

function Set-ScriptPriority {
    [System.Threading.Thread]::CurrentThread.Priority = 'Lowest'
}

if ($LowPriority) { Set-ScriptPriority }

# ---- output helpers ----------------------------------------------------------------------------

function Out-Error([string] $Message) {
    Write-Error -Message $Message -ErrorAction Continue
}

# A relative output path is taken from the shell's file-system location, which .NET calls do
# not know.
function Resolve-OutputPath([string] $Path) {
    if ([System.IO.Path]::IsPathRooted($Path)) { return $Path }
    return (Join-Path (Get-Location -PSProvider FileSystem).ProviderPath $Path)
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
function Output-ToFile([string] $Dir, [string] $File, [scriptblock] $Block) {
    $fullPath = Join-Path $Dir $File
    try {
        & $Block $fullPath
    } catch {
        Out-Error "Error while collecting info for '$( $File )': $_"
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

# ---- collectors --------------------------------------------------------------------------------

function Get-PerformanceCounters([string] $Dir) {
    Write-Host 'Collecting Performance Info'
    Output-ToFile $Dir 'processors.csv' {
        param($path)
        Get-CimInstance -Query 'SELECT Name, PercentProcessorTime FROM Win32_PerfFormattedData_PerfOS_Processor' |
            Select-Object -Property Name, PercentProcessorTime | Export-CsvFile $path
    }
    Output-ToFile $Dir 'memory.csv' {
        param($path)
        Get-CimInstance -Query 'SELECT Name, PercentCommittedBytesInUse FROM Win32_PerfFormattedData_PerfOS_Memory' |
            Select-Object -Property Name, PercentCommittedBytesInUse | Export-CsvFile $path
    }
    Output-ToFile $Dir 'physicalDisks.csv' {
        param($path)
        Get-CimInstance -Query 'SELECT Name, DiskTransfersPerSec FROM Win32_PerfFormattedData_PerfDisk_PhysicalDisk' |
            Select-Object -Property Name, DiskTransfersPerSec | Export-CsvFile $path
    }
    Output-ToFile $Dir 'networkInterfaces.csv' {
        param($path)
        Get-CimInstance -Query 'SELECT Name, BytesSentPerSec, BytesReceivedPersec FROM Win32_PerfFormattedData_Tcpip_NetworkInterface' |
            Select-Object -Property Name, BytesSentPerSec, BytesReceivedPersec | Export-CsvFile $path
    }
}

function Get-WmiInfo([string] $Dir) {
    Write-Host 'Collecting WMI Info'
    Output-ToFile $Dir 'networkAdapter.csv' { param($path) Get-WmiObject -Class Win32_NetworkAdapter | Export-CsvFile $path }
    Output-ToFile $Dir 'computerSystemProduct.csv' { param($path) Get-WmiObject -Class Win32_ComputerSystemProduct | Export-CsvFile $path }
}

function Get-Netstat([string] $Dir) {
    Write-Host 'Collecting netstat Info'
    Run-ProcessWithTimeout 'netstat.exe' '-a -n -o -b' $Dir 'netstat_all.txt'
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

$collectors = @{}
$collectors['performance'] = ${function:Get-PerformanceCounters}
$collectors['wmi'] = ${function:Get-WmiInfo}
if ($CollectNetstat) { $collectors['cmds'] = ${function:Get-Netstat} }

$tempDir = Join-Path ([System.IO.Path]::GetTempPath()) ([System.Guid]::NewGuid().ToString())
New-Item -ItemType Directory -Path $tempDir -Force | Out-Null
foreach ($key in @($collectors.Keys)) {
    Output-ToDir $tempDir $key $collectors[$key] | Out-Null
}

if ($null -eq $OutputPath) {
    $name = ''
    try { $name = [string] (hostname) } catch { $name = '' }
    $OutputPath = "kavet-collect-performance-$name-$(Get-Date -Format 'yyyy-MM-dd-HH-mm')"
}
$OutputPath = Resolve-OutputPath $OutputPath

New-Item -ItemType File -Path (Join-Path $tempDir 'windows') -Force | Out-Null
(Get-Date).ToUniversalTime().ToString('O') | Out-File -FilePath (Join-Path $tempDir 'timestamp')

Archive-Files (Get-Item -LiteralPath $tempDir) $OutputPath
Remove-Item -LiteralPath $tempDir -Recurse -Force -ErrorAction SilentlyContinue
