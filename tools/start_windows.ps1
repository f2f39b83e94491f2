# Windows half of every ZivurErored service start. The launcher runs this script hidden with
# Windows PowerShell from the project root:
#   powershell.exe -NoLogo -NoProfile -ExecutionPolicy Bypass -File <root>\tools\start_windows.ps1
# It checks WSL and the distribution, converts the project root to its Linux path, starts the
# optional sound-effect setup in the background, prepares and verifies the service user's runtime
# home and runs tools/start_wsl.sh as the service user. It stays attached to that WSL process for
# the whole service run; afterwards it collects the Linux logs into <root>\logs.
# Exit code: 0 services ended normally (also after the user closed the app window), 1 failure.
#
# Values from outside (paths, host labels) reach the distribution only base64-encoded as single
# arguments of env, never inside a command string: the WSL argument bridge strips nested quotes.
param(
    [string]$ProjectRoot = ''
)

$ErrorActionPreference = 'Stop'

# Without a console (the launcher starts this script hidden) the console encoding cannot be set.
try { [Console]::OutputEncoding = New-Object System.Text.UTF8Encoding($false) } catch { }
try { $OutputEncoding = New-Object System.Text.UTF8Encoding($false) } catch { }
# wsl.exe writes its own messages as UTF-16 unless asked for UTF-8.
$env:WSL_UTF8 = '1'

# --- project root (before any logging) ----------------------------------------------------------
if ([string]::IsNullOrWhiteSpace($ProjectRoot)) {
    $scriptPath = $PSCommandPath
    if ([string]::IsNullOrEmpty($scriptPath)) { $scriptPath = $MyInvocation.MyCommand.Path }
    if ([string]::IsNullOrEmpty($scriptPath)) {
        [Console]::Error.WriteLine('Projektordner konnte nicht ermittelt werden.')
        exit 1
    }
    $ProjectRoot = Split-Path -Parent (Split-Path -Parent $scriptPath)
}
$ProjectRoot = $ProjectRoot.Trim().Trim('"').Trim()
$ProjectRoot = [System.IO.Path]::GetFullPath($ProjectRoot).TrimEnd('\')
if (-not (Test-Path -LiteralPath $ProjectRoot -PathType Container)) {
    [Console]::Error.WriteLine("Projektordner nicht gefunden: $ProjectRoot")
    exit 1
}

$LogDir = Join-Path $ProjectRoot 'logs'
$BootstrapLog = Join-Path $LogDir 'launcher-bootstrap.log'
$WslLog = Join-Path $LogDir 'launcher-wsl-console.log'
$AppWindowClosedFlag = Join-Path $LogDir 'app-window-closed.flag'
$DistroName = 'Velmarant-ROCm'
$ServiceUser = 'velmarant'
$WslExe = Join-Path $env:SystemRoot 'System32\wsl.exe'
$Utf8NoBom = New-Object System.Text.UTF8Encoding($false)
$script:LastWslExitCode = 1

$AppVersion = 'unbekannt'
$versionFile = Join-Path $ProjectRoot 'VERSION.txt'
if (Test-Path -LiteralPath $versionFile -PathType Leaf) {
    $AppVersion = ([System.IO.File]::ReadAllText($versionFile, $Utf8NoBom)).Trim()
}

function Add-LogText {
    param([string]$Path, [string]$Line)
    [System.IO.File]::AppendAllText($Path, $Line + "`r`n", $Utf8NoBom)
}

function Write-Log {
    param([string]$Message)
    $stamp = (Get-Date).ToString('yyyy-MM-dd HH:mm:ss.fff zzz')
    Add-LogText -Path $BootstrapLog -Line "[$stamp] $Message"
}

function Write-OutputLines {
    param([object[]]$Lines, [string]$Target = $BootstrapLog)
    foreach ($line in @($Lines)) {
        Add-LogText -Path $Target -Line ([string]$line)
    }
}

function Format-Command {
    param([string[]]$Arguments)
    $items = foreach ($item in $Arguments) {
        if ($item -match '\s') { '"' + $item + '"' } else { $item }
    }
    return ($items -join ' ')
}

function ConvertTo-Base64EnvValue {
    param([string]$Value)
    if ([string]::IsNullOrEmpty($Value)) { return '' }
    return [Convert]::ToBase64String([System.Text.Encoding]::UTF8.GetBytes($Value))
}

# Runs wsl.exe with an argument array; every output line (standard error merged) is returned and
# appended to $Target. Standard error of a native program must not become a terminating error here.
function Invoke-Wsl {
    param([string[]]$Arguments, [string]$Target = $BootstrapLog)
    $previous = $ErrorActionPreference
    $ErrorActionPreference = 'Continue'
    try {
        $output = @(& $WslExe @Arguments 2>&1 | ForEach-Object { [string]$_ })
        $script:LastWslExitCode = $LASTEXITCODE
    } finally {
        $ErrorActionPreference = $previous
    }
    Write-OutputLines -Lines $output -Target $Target
    return $output
}

function Invoke-WslWithRetry {
    param(
        [string[]]$Arguments,
        [string]$Label,
        [int]$Attempts = 6,
        [int]$DelaySeconds = 2,
        [string]$Target = $BootstrapLog
    )
    $output = @()
    for ($attempt = 1; $attempt -le $Attempts; $attempt++) {
        $output = Invoke-Wsl -Arguments $Arguments -Target $Target
        if ($script:LastWslExitCode -eq 0) {
            if ($attempt -gt 1) { Write-Log "$Label nach $attempt Versuchen erfolgreich." }
            return $output
        }
        Write-Log "$Label fehlgeschlagen ($attempt/$Attempts, Exitcode $script:LastWslExitCode). WSL-Kaltstart/Verzoegerung wird erneut versucht."
        if ($attempt -lt $Attempts) { Start-Sleep -Seconds $DelaySeconds }
    }
    return $output
}

# --- main sequence ---------------------------------------------------------------------------------
try {
    if (-not (Test-Path -LiteralPath $LogDir -PathType Container)) {
        New-Item -ItemType Directory -Path $LogDir -Force | Out-Null
    }
    [System.IO.File]::WriteAllText($WslLog, '', $Utf8NoBom)
    if (Test-Path -LiteralPath $AppWindowClosedFlag) {
        Remove-Item -LiteralPath $AppWindowClosedFlag -Force
    }

    $rule = '=' * 60
    Write-Log $rule
    Write-Log "ZivurErored $AppVersion - WINDOWS START"
    Write-Log "Projektordner: $ProjectRoot"
    Write-Log "WSL-Programm: $WslExe"
    Write-Log 'ZivurErored-ROCm-Umgebung (bestehende ROCm-Distribution)'
    Write-Host ''
    Write-Host $rule
    Write-Host "     ZivurErored $AppVersion - START"
    Write-Host $rule
    Write-Host "Projekt: $ProjectRoot"
    Write-Host 'WSL: ZivurErored-ROCm (bestehende ROCm-Umgebung)'
    Write-Host 'Starte ACE-Step und ZivurErored. Bitte dieses Fenster geoeffnet lassen.'
    Write-Host "Protokolle: $LogDir"
    Write-Host ''

    if (-not (Test-Path -LiteralPath $WslExe -PathType Leaf)) {
        throw "WSL-Programm nicht gefunden: $WslExe"
    }

    Write-Log 'Pruefe WSL-Version und registrierte Distributionen.'
    $versionOutput = Invoke-WslWithRetry -Arguments @('--version') -Label 'WSL-Versionstest' -Attempts 4 -DelaySeconds 1
    $versionCode = $script:LastWslExitCode
    if ($versionCode -ne 0) { Write-Log "wsl.exe --version Exitcode: $versionCode" }
    $wslVersionLabel = ((@($versionOutput) | ForEach-Object { ([string]$_).Trim() } | Where-Object { $_ -ne '' }) -join ' ').Trim()
    if ([string]::IsNullOrEmpty($wslVersionLabel)) { $wslVersionLabel = 'WSL-Version nicht ermittelbar' }

    Invoke-WslWithRetry -Arguments @('--list', '--verbose') -Label 'WSL-Distributionsliste' -Attempts 6 -DelaySeconds 2 | Out-Null
    $listCode = $script:LastWslExitCode
    if ($listCode -ne 0) { Write-Log "wsl.exe --list --verbose Exitcode: $listCode" }

    $probeArgs = @('--distribution', $DistroName, '--user', 'root', '--exec', '/bin/true')
    Write-Log ('Pruefe Distribution: ' + (Format-Command $probeArgs))
    Invoke-WslWithRetry -Arguments $probeArgs -Label 'WSL-Distributionsprobe' -Attempts 8 -DelaySeconds 2 | Out-Null
    $probeCode = $script:LastWslExitCode
    Write-Log "WSL-Distributionsprobe Exitcode: $probeCode"
    if ($probeCode -ne 0) {
        throw "Die Distribution '$DistroName' ist mit dem registrierten WSL-Benutzer nicht erreichbar (Exitcode $probeCode). Details stehen in launcher-bootstrap.log."
    }

    $WslInputProjectRoot = $ProjectRoot.Replace('\', '/')
    if ($WslInputProjectRoot -notmatch '^[A-Za-z]:/') {
        throw "Windows-Projektpfad hat ein unerwartetes Format: '$WslInputProjectRoot'"
    }
    $pathArgs = @('--distribution', $DistroName, '--user', 'root', '--exec', 'wslpath', '-a', $WslInputProjectRoot)
    Write-Log ('Konvertiere Projektpfad (WSL-sicher): ' + (Format-Command $pathArgs))
    $pathOutput = Invoke-WslWithRetry -Arguments $pathArgs -Label 'WSL-Projektpfad-Konvertierung' -Attempts 6 -DelaySeconds 2
    $pathCode = $script:LastWslExitCode
    if ($pathCode -ne 0) {
        throw "wslpath konnte den Projektpfad nicht umwandeln (Exitcode $pathCode)."
    }
    $LinuxRoot = ((@($pathOutput) | ForEach-Object { [string]$_ }) -join "`n").Trim()
    if ([string]::IsNullOrEmpty($LinuxRoot) -or -not $LinuxRoot.StartsWith('/')) {
        throw "Ungueltiger WSL-Projektpfad: '$LinuxRoot'"
    }
    Write-Log "WSL-Projektpfad: $LinuxRoot"

    Write-Log 'Pruefe optionale Soundeffekt-Engine und starte eine fehlende Einrichtung ohne den Musikstudio-Start zu blockieren.'
    $sfxArgs = @('--distribution', $DistroName, '--user', 'root', '--exec', 'env',
        'ZIVURERORED_LOG_DIR=/home/velmarant/Velmarant-Studio/logs',
        'ZIVURERORED_MOSS_INSTALL_LOG=/home/velmarant/Velmarant-Studio/logs/moss-install.log',
        'bash', "$LinuxRoot/tools/install_sfx_background.sh", "$LinuxRoot/tools/install_sfx.sh",
        '/home/velmarant/.venvs/velmarant/bin/python')
    Invoke-Wsl -Arguments $sfxArgs | Out-Null
    $sfxSetupCode = $script:LastWslExitCode
    Write-Log "Hintergrund-Setup der Soundeffekt-Engine Exitcode: $sfxSetupCode"
    if ($sfxSetupCode -ne 0) {
        Write-Log 'WARNUNG: Optionales Soundeffekt-Setup konnte nicht gestartet werden. Songgenerierung bleibt davon unberuehrt.'
    }

    $prepareArgs = @('--distribution', $DistroName, '--user', 'root', '--exec', 'bash', "$LinuxRoot/tools/prepare_rocm_runtime.sh")
    Write-Log ('Bereite ROCm-Laufzeitordner mit festem Skript vor: ' + (Format-Command $prepareArgs))
    Invoke-WslWithRetry -Arguments $prepareArgs -Label 'ROCm-Laufzeitordner vorbereiten' -Attempts 5 -DelaySeconds 2 | Out-Null
    $prepareRuntimeCode = $script:LastWslExitCode
    Write-Log "ROCm-Laufzeitordner Exitcode: $prepareRuntimeCode"
    if ($prepareRuntimeCode -ne 0) {
        throw "ZivurErored konnte den ROCm-Laufzeitordner nicht vorbereiten (Exitcode $prepareRuntimeCode). Details stehen in launcher-bootstrap.log."
    }

    $verifyArgs = @('--distribution', $DistroName, '--user', $ServiceUser, '--exec', 'bash', "$LinuxRoot/tools/verify_rocm_runtime.sh")
    Write-Log ('Pruefe ROCm-Laufzeitordner als Laufzeitbenutzer: ' + (Format-Command $verifyArgs))
    Invoke-WslWithRetry -Arguments $verifyArgs -Label 'ROCm-Schreibrechte pruefen' -Attempts 5 -DelaySeconds 2 | Out-Null
    $verifyRuntimeCode = $script:LastWslExitCode
    Write-Log "ROCm-Schreibrechtstest Exitcode: $verifyRuntimeCode"
    if ($verifyRuntimeCode -ne 0) {
        throw "ZivurErored-Runtime-Home ist fuer den Laufzeitbenutzer weiterhin nicht beschreibbar (Exitcode $verifyRuntimeCode). Details stehen in launcher-bootstrap.log."
    }

    $product = 'Windows'
    try {
        $name = (Get-ItemProperty -Path 'HKLM:\SOFTWARE\Microsoft\Windows NT\CurrentVersion' -Name ProductName -ErrorAction Stop).ProductName
        if (-not [string]::IsNullOrWhiteSpace($name)) { $product = $name.Trim() }
    } catch { }
    $build = [Environment]::OSVersion.Version.Build
    if ($build -ge 22000 -and $product -notlike '*Windows 11*') { $product = 'Windows 11' }
    $hostOsLabel = "$product (Build $build)"
    $hostArchLabel = 'x86'
    if ([Environment]::Is64BitOperatingSystem) { $hostArchLabel = 'x64' }
    Write-Log "Systemdaten fuer Systemkonfiguration: $hostOsLabel, $hostArchLabel, $wslVersionLabel, ROCm-Umgebung ZivurErored-ROCm"

    $startArgs = @('--distribution', $DistroName, '--user', $ServiceUser, '--exec', 'env',
        ('ZIVURERORED_PROJECT_ROOT_B64=' + (ConvertTo-Base64EnvValue $LinuxRoot)),
        'ZIVURERORED_EXTERNAL_BROWSER=1',
        ('ZIVURERORED_HOST_OS_B64=' + (ConvertTo-Base64EnvValue $hostOsLabel)),
        ('ZIVURERORED_HOST_ARCH_B64=' + (ConvertTo-Base64EnvValue $hostArchLabel)),
        ('ZIVURERORED_WSL_VERSION_B64=' + (ConvertTo-Base64EnvValue $wslVersionLabel)),
        ('ZIVURERORED_WSL_DISTRO_B64=' + (ConvertTo-Base64EnvValue $DistroName)),
        ('ZIVURERORED_WINDOWS_INSTALL_PATH_B64=' + (ConvertTo-Base64EnvValue $ProjectRoot)),
        ('ZIVURERORED_WINDOWS_LOG_PATH_B64=' + (ConvertTo-Base64EnvValue $LogDir)),
        'bash', "$LinuxRoot/tools/start_wsl.sh")
    Write-Log ('Starte ZivurErored direkt ueber PowerShell-Argumentliste: ' + (Format-Command $startArgs))
    Write-Host 'WSL-Start wird ausgefuehrt ...'
    $previous = $ErrorActionPreference
    $ErrorActionPreference = 'Continue'
    try {
        # Each line is logged and shown the moment it arrives; the call returns when the
        # supervisor in the distribution has ended.
        & $WslExe @startArgs 2>&1 | ForEach-Object {
            $line = [string]$_
            Add-LogText -Path $WslLog -Line $line
            Write-Host $line
        }
        $startCode = $LASTEXITCODE
    } finally {
        $ErrorActionPreference = $previous
    }
    Write-Log "WSL-Start beendet mit Exitcode $startCode"

    try {
        $collectArgs = @('--distribution', $DistroName, '--user', 'root', '--exec', 'env',
            ('ZIVURERORED_PROJECT_ROOT_B64=' + (ConvertTo-Base64EnvValue $LinuxRoot)),
            'bash', "$LinuxRoot/tools/collect_logs.sh")
        Write-Log ('Sammle WSL-Protokolle: ' + (Format-Command $collectArgs))
        Invoke-Wsl -Arguments $collectArgs -Target $WslLog | Out-Null
        Write-Log "WSL-Logsammlung Exitcode: $script:LastWslExitCode"
    } catch {
        Write-Log "WSL-Logsammlung fehlgeschlagen: $($_.Exception.Message)"
    }

    if ($startCode -ne 0) {
        if (Test-Path -LiteralPath $AppWindowClosedFlag -PathType Leaf) {
            Write-Log "WSL wurde nach bewusstem Schliessen des App-Fensters beendet (Exitcode $startCode); dies ist eine normale Beendigung."
            Write-Host 'ZivurErored wurde geschlossen. Die gestarteten Dienste werden beendet.'
        } else {
            throw "ZivurErored wurde von WSL mit Exitcode $startCode beendet. Details: $WslLog"
        }
    }
    Write-Host ''
    Write-Host 'ZivurErored wurde ordnungsgemaess beendet.'
    Write-Log 'ZivurErored wurde ordnungsgemaess beendet.'
    exit 0
} catch {
    $message = $_.Exception.Message
    try { Write-Log ("FEHLER: $message`r`n" + ($_ | Out-String)) } catch { }
    Write-Host ''
    Write-Host ("START FEHLGESCHLAGEN: " + $message) -ForegroundColor Red
    Write-Host "Windows-Protokoll: $BootstrapLog"
    Write-Host "WSL-Protokoll: $WslLog"
    exit 1
}
