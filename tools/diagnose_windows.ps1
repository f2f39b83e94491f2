# ZivurErored system diagnosis on Windows. DIAGNOSE_ZIVURERORED.cmd runs it with Windows PowerShell:
#   powershell.exe -NoLogo -NoProfile -ExecutionPolicy Bypass -File <root>\tools\diagnose_windows.ps1
# It changes nothing: it writes <root>\ZIVURERORED-DIAGNOSE.txt line by line (UTF-8 without
# byte-order mark) with the state of Windows, WSL, the distribution, the logs and the ports, runs
# the Linux diagnosis and the log collection inside the distribution when it starts, and opens the
# report in Notepad. Every failing check becomes a line of the report.
# Exit code: 0 report written; 1 a fatal error (also a project root that cannot be found).
param(
    [string]$ProjectRoot = ''
)

$ErrorActionPreference = 'Stop'

try { [Console]::OutputEncoding = New-Object System.Text.UTF8Encoding($false) } catch { }
try { $OutputEncoding = New-Object System.Text.UTF8Encoding($false) } catch { }
# wsl.exe writes its own messages as UTF-16 unless asked for UTF-8.
$env:WSL_UTF8 = '1'

$AppVersion = '1.1.5'
$DistroName = 'Velmarant-ROCm'
$LxssKey = 'HKCU:\Software\Microsoft\Windows\CurrentVersion\Lxss'
$Utf8NoBom = New-Object System.Text.UTF8Encoding($false)
$Report = ''
$WindowsLogNames = @(
    'launcher-exe.log', 'installer-bootstrap.log', 'launcher-bootstrap.log', 'launcher-wsl-console.log',
    'wsl-install.log', 'gpu-check.log', 'pip-install.log', 'ace-extract.log', 'acestep-api.log',
    'zivurerored-web.log', 'velmarant-web.log', 'moss-install.log', 'vocal-fx-install.log',
    'sound-effect-install.log', 'start-wsl.log', 'diagnose-windows.log'
)

function Add-ReportLine {
    param([AllowEmptyString()][string]$Line = '')
    [System.IO.File]::AppendAllText($Report, $Line + "`r`n", $Utf8NoBom)
    Write-Host $Line
}

function Add-Section {
    param([string]$Title)
    $rule = '=' * 18
    Add-ReportLine ''
    Add-ReportLine "$rule $Title $rule"
}

# A section with every property of the objects the query returns, as a list.
function Add-ObjectReport {
    param([string]$Title, [scriptblock]$Query)
    Add-Section $Title
    try {
        $objects = @(& $Query)
    } catch {
        Add-ReportLine ('AUFRUFFEHLER: ' + $_.Exception.Message)
        return
    }
    if ($objects.Count -eq 0) {
        Add-ReportLine '(keine Daten)'
        return
    }
    $text = ($objects | Format-List -Property * | Out-String -Width 220).Trim([char[]]"`r`n")
    foreach ($line in ($text -split "`r?`n")) {
        Add-ReportLine $line.TrimEnd()
    }
}

# A section with the output of a native program (standard error merged) and its exit code.
# Returns the exit code; -1 when the program is missing or could not be run.
function Invoke-NativeReport {
    param([string]$Title, [string]$FilePath, [string[]]$Arguments = @())
    Add-Section $Title
    if (-not (Test-Path -LiteralPath $FilePath -PathType Leaf)) {
        Add-ReportLine "FEHLT: $FilePath"
        return -1
    }
    $previous = $ErrorActionPreference
    $ErrorActionPreference = 'Continue'
    try {
        $output = @(& $FilePath @Arguments 2>&1 | ForEach-Object { [string]$_ })
        $code = $LASTEXITCODE
    } catch {
        Add-ReportLine ('AUFRUFFEHLER: ' + $_.Exception.Message)
        return -1
    } finally {
        $ErrorActionPreference = $previous
    }
    foreach ($line in $output) {
        Add-ReportLine $line
    }
    Add-ReportLine "Exitcode: $code"
    return $code
}

function ConvertTo-Base64EnvValue {
    param([string]$Value)
    if ([string]::IsNullOrEmpty($Value)) { return '' }
    return [Convert]::ToBase64String([System.Text.Encoding]::UTF8.GetBytes($Value))
}

# Runs wsl.exe quietly for a value (the Linux path of the project root): returns its standard
# output, lines joined by a newline and trimmed. Standard error stays out of the value (wsl.exe
# writes its own warnings there even when the call succeeds); its lines go to
# $script:QueryErrors, the exit code to $script:QueryCode (-1 when wsl.exe could not be run).
function Invoke-WslQuery {
    param([string[]]$Arguments)
    $previous = $ErrorActionPreference
    $ErrorActionPreference = 'Continue'
    $output = @()
    $script:QueryErrors = @()
    try {
        foreach ($item in @(& $WslExe @Arguments 2>&1)) {
            if ($item -is [System.Management.Automation.ErrorRecord]) {
                $script:QueryErrors += [string]$item
            } else {
                $output += [string]$item
            }
        }
        $script:QueryCode = $LASTEXITCODE
    } catch {
        $script:QueryErrors += $_.Exception.Message
        $script:QueryCode = -1
    } finally {
        $ErrorActionPreference = $previous
    }
    return ($output -join "`n").Trim()
}

function Get-TrimmedPathText {
    param([string]$Text)
    if ($null -eq $Text) { return '' }
    return $Text.Trim().Trim('"').Trim()
}

# --- project root, as the setup script finds it (failures end with exit code 1) -------------------
$rootText = Get-TrimmedPathText $ProjectRoot
if ([string]::IsNullOrWhiteSpace($rootText)) {
    $scriptPath = $PSCommandPath
    if ([string]::IsNullOrEmpty($scriptPath)) { $scriptPath = $MyInvocation.MyCommand.Path }
    if ([string]::IsNullOrEmpty($scriptPath)) {
        Write-Host 'Der Projektordner konnte nicht automatisch ermittelt werden. Das Skript muss ueber eine PS1-Datei gestartet werden.'
        exit 1
    }
    $rootText = Split-Path -Parent (Split-Path -Parent (Get-TrimmedPathText $scriptPath))
}
try {
    $ProjectRoot = [System.IO.Path]::GetFullPath($rootText).TrimEnd('\')
} catch {
    Write-Host ("Ungueltiger Projektpfad '" + $rootText + "': " + $_.Exception.Message)
    exit 1
}
if (-not (Test-Path -LiteralPath $ProjectRoot -PathType Container)) {
    Write-Host ('Projektordner nicht gefunden: ' + $ProjectRoot)
    exit 1
}

try {
    $WslExe = Join-Path $env:SystemRoot 'System32\wsl.exe'
    if (-not (Test-Path -LiteralPath $WslExe -PathType Leaf)) {
        $onPath = Get-Command 'wsl.exe' -CommandType Application -ErrorAction SilentlyContinue | Select-Object -First 1
        if ($null -ne $onPath) { $WslExe = $onPath.Source }
    }

    $Report = Join-Path $ProjectRoot 'ZIVURERORED-DIAGNOSE.txt'
    if (Test-Path -LiteralPath $Report) {
        Remove-Item -LiteralPath $Report -Force
    }
    $LogDir = Join-Path $ProjectRoot 'logs'

    # --- 1. header ---------------------------------------------------------------------------------
    Add-ReportLine 'ZIVURERORED - SYSTEMDIAGNOSE'
    Add-ReportLine "Version: $AppVersion"
    Add-ReportLine ('Datum: ' + (Get-Date).ToString('yyyy-MM-dd HH:mm:ss.fff zzz'))
    Add-ReportLine "Windows-Projektordner: $ProjectRoot"
    Add-ReportLine ('PowerShell: ' + $PSVersionTable.PSVersion.ToString())

    # --- 2. Windows and hardware -------------------------------------------------------------------
    Add-Section 'WINDOWS'
    Add-ReportLine ('Computer: {0}; Benutzer: {1}' -f $env:COMPUTERNAME, $env:USERNAME)
    Add-ReportLine ('Windows: {0}' -f [System.Environment]::OSVersion.VersionString)
    Add-ObjectReport -Title 'OS / RAM' -Query {
        $properties = @('Caption', 'Version', 'BuildNumber', 'OSArchitecture', 'TotalVisibleMemorySize', 'FreePhysicalMemory')
        Get-CimInstance -ClassName Win32_OperatingSystem | Select-Object -Property $properties
    }
    Add-ObjectReport -Title 'GPU / Grafiktreiber' -Query {
        Get-CimInstance -ClassName Win32_VideoController | Select-Object -Property @('Name', 'DriverVersion', 'DriverDate', 'Status')
    }
    Add-ObjectReport -Title 'CPU' -Query {
        Get-CimInstance -ClassName Win32_Processor | Select-Object -Property @('Name', 'NumberOfCores', 'NumberOfLogicalProcessors')
    }
    Add-ObjectReport -Title 'Laufwerk / Speicher' -Query {
        $filter = "DeviceID='{0}'" -f $env:SystemDrive
        Get-CimInstance -ClassName Win32_LogicalDisk -Filter $filter | Select-Object -Property @('DeviceID', 'Size', 'FreeSpace')
    }

    # --- 3. WSL --------------------------------------------------------------------------------------
    Add-ReportLine ''
    Add-ReportLine ('WSL-Programm: {0}' -f $WslExe)
    Invoke-NativeReport 'WSL VERSION' $WslExe @('--version') | Out-Null
    Invoke-NativeReport 'WSL STATUS' $WslExe @('--status') | Out-Null

    # --- 4. registered distributions ---------------------------------------------------------------
    Add-Section 'REGISTRIERTE WSL-DISTRIBUTIONEN (REGISTRY)'
    $registered = $false
    $entries = @()
    if (Test-Path -LiteralPath $LxssKey) {
        $entries = @(Get-ChildItem -LiteralPath $LxssKey -ErrorAction SilentlyContinue)
    }
    if ($entries.Count -eq 0) {
        Add-ReportLine 'Keine WSL-Distributionen im Benutzer-Registry-Zweig eingetragen.'
    }
    foreach ($entry in $entries) {
        try {
            $values = Get-ItemProperty -LiteralPath $entry.PSPath
            Add-ReportLine ('Name: {0}; Version: {1}; BasePath: {2}' -f $values.DistributionName, $values.Version, $values.BasePath)
            if ([string]$values.DistributionName -eq $DistroName) { $registered = $true }
        } catch {
            Add-ReportLine ('Registry-Eintrag konnte nicht gelesen werden: ' + $_.Exception.Message)
        }
    }
    Add-ReportLine ("Vorhandene WSL-Distribution ($DistroName) registriert: {0}" -f $registered)
    Invoke-NativeReport 'WSL --LIST --VERBOSE' $WslExe @('--list', '--verbose') | Out-Null

    # --- 5. Windows logs -----------------------------------------------------------------------------
    Add-Section 'WINDOWS-LOGS'
    foreach ($name in $WindowsLogNames) {
        Add-ReportLine ''
        Add-ReportLine "---------------- $name ----------------"
        $path = Join-Path $LogDir $name
        if (-not (Test-Path -LiteralPath $path -PathType Leaf)) {
            Add-ReportLine "FEHLT: $name"
            continue
        }
        try {
            $lines = @(Get-Content -LiteralPath $path -Tail 250 -Encoding UTF8)
            foreach ($line in $lines) { Add-ReportLine ([string]$line) }
        } catch {
            Add-ReportLine ('LOG-LESEFEHLER: ' + $_.Exception.Message)
        }
    }

    # --- 6. the distribution -----------------------------------------------------------------------
    if ($registered) {
        $probeCode = Invoke-NativeReport 'ZIVURERORED WSL / ROCM / PYTORCH / ACE-STEP' $WslExe @('-d', $DistroName, '-u', 'root', '--exec', '/bin/true')
        Add-ReportLine "WSL-Probe Exitcode: $probeCode"
        if ($probeCode -eq 0) {
            # The WSL argument bridge drops backslashes; wslpath accepts drive paths with forward
            # slashes. Network shares and relative forms are not converted.
            $linuxRoot = ''
            $WslInputProjectRoot = $ProjectRoot.Replace('\', '/')
            if ($WslInputProjectRoot -notmatch '^[A-Za-z]:/') {
                Add-ReportLine "Windows-Projektpfad hat ein unerwartetes Format: '$WslInputProjectRoot'"
            } else {
                $converted = Invoke-WslQuery @('-d', $DistroName, '-u', 'root', '--exec', 'wslpath', '-a', $WslInputProjectRoot)
                $pathCode = $script:QueryCode
                if ($pathCode -ne 0) {
                    Add-ReportLine "WSL-Pfadermittlung fehlgeschlagen: Exitcode $pathCode"
                    foreach ($line in $script:QueryErrors) { Add-ReportLine $line }
                } elseif (-not $converted.StartsWith('/')) {
                    Add-ReportLine "Ungueltiger WSL-Projektpfad: '$converted'"
                } else {
                    $linuxRoot = $converted
                }
            }
            if (-not [string]::IsNullOrEmpty($linuxRoot)) {
                Add-ReportLine "WSL-Projektpfad: $linuxRoot"
                $encodedRoot = 'ZIVURERORED_PROJECT_ROOT_B64=' + (ConvertTo-Base64EnvValue $linuxRoot)
                $code = Invoke-NativeReport 'LIVE WSL DIAGNOSE' $WslExe @('-d', $DistroName, '-u', 'root', '--exec', 'env',
                    $encodedRoot, 'bash', "$linuxRoot/tools/diagnose_wsl.sh")
                Add-ReportLine "WSL-Diagnose Exitcode: $code"
                $collectCode = Invoke-NativeReport 'WSL-LOGS KOPIEREN' $WslExe @('-d', $DistroName, '-u', 'root', '--exec', 'env',
                    $encodedRoot, 'bash', "$linuxRoot/tools/collect_logs.sh")
                Add-ReportLine "Logsammlung Exitcode: $collectCode"
            }
        } else {
            Add-ReportLine 'WSL-Distribution ist registriert, aber nicht startbar.'
        }
    } else {
        Add-Section 'ZIVURERORED WSL'
        Add-ReportLine "FEHLT: Die Distribution '$DistroName' ist noch nicht registriert. Die Installation ist vor dem WSL-Import abgebrochen."
    }

    # --- 7. ports ------------------------------------------------------------------------------------
    Add-Section 'PORTS'
    foreach ($port in @(8001, 8787)) {
        $listeners = @()
        try {
            $listeners = @(Get-NetTCPConnection -State Listen -LocalPort $port -ErrorAction SilentlyContinue)
        } catch {
            $listeners = @()
        }
        if ($listeners.Count -eq 0) {
            Add-ReportLine "Port ${port}: kein Listener gefunden."
            continue
        }
        foreach ($listener in $listeners) {
            $owner = [string]$listener.OwningProcess
            $process = Get-Process -Id $listener.OwningProcess -ErrorAction SilentlyContinue
            if ($null -ne $process) { $owner = '{0} ({1})' -f $listener.OwningProcess, $process.ProcessName }
            Add-ReportLine ('Port {0}: {1}' -f $port, ('{0}:{1} Prozess {2}' -f $listener.LocalAddress, $listener.LocalPort, $owner))
        }
    }

    # --- 8. end --------------------------------------------------------------------------------------
    Add-Section 'ENDE DER DIAGNOSE'
    Add-ReportLine 'Die Diagnose wurde ohne CMD-Pipeline-Umleitungen erzeugt.'
    Add-ReportLine "Bericht: $Report"
    Write-Host "Diagnosebericht erstellt: $Report" -ForegroundColor Green
    try { Start-Process -FilePath 'notepad.exe' -ArgumentList ('"' + $Report + '"') } catch { }
    exit 0
} catch {
    $message = $_.Exception.Message
    if (-not [string]::IsNullOrEmpty($Report)) {
        try {
            Add-ReportLine ''
            Add-ReportLine 'FATALER DIAGNOSEFEHLER'
            Add-ReportLine (($_ | Out-String).TrimEnd())
        } catch { }
    }
    Write-Host "Diagnosefehler: $message" -ForegroundColor Red
    exit 1
}
