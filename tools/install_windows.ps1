# Windows half of the ZivurErored setup (first installation and repair). INSTALL_ZIVURERORED.cmd
# runs it with Windows PowerShell, by hand or hidden from zivurerored.exe (then without a console):
#   powershell.exe -NoLogo -NoProfile -ExecutionPolicy Bypass -File <root>\tools\install_windows.ps1
# It checks the prerequisites, creates the dedicated WSL 2 distribution Velmarant-ROCm from the
# Ubuntu 24.04 WSL root file system image unless it is registered and starts, converts the project
# root to its Linux path and runs tools/install_wsl.sh as root inside the distribution. Running it
# again on a working installation skips the import and runs only the Linux provisioning.
# Exit code: 0 installation complete, 1 any failure (details in logs\installer-bootstrap.log).
#
# The image is imported and then provisioned as root, so it is never trusted on its size alone:
# its SHA-256 digest must match before it is imported (see the image settings below).
param(
    [string]$ProjectRoot = ''
)

$ErrorActionPreference = 'Stop'

# Without a console (the launcher starts the setup hidden) the console encoding cannot be set.
try { [Console]::OutputEncoding = New-Object System.Text.UTF8Encoding($false) } catch { }
try { $OutputEncoding = New-Object System.Text.UTF8Encoding($false) } catch { }
# wsl.exe writes its own messages as UTF-16 unless asked for UTF-8.
$env:WSL_UTF8 = '1'

$AppVersion = '1.1.5'
$DistroName = 'Velmarant-ROCm'
$LxssKey = 'HKCU:\Software\Microsoft\Windows\CurrentVersion\Lxss'
$Utf8NoBom = New-Object System.Text.UTF8Encoding($false)

# --- image settings ---------------------------------------------------------------------------------
# The current Ubuntu 24.04 ("noble") WSL root file system image for amd64.
$UbuntuImageUrl = 'https://cloud-images.ubuntu.com/wsl/releases/24.04/current/ubuntu-noble-wsl-amd64-wsl.rootfs.tar.gz'
# Its SHA-256 digest (64 hexadecimal digits). Empty: the digest is read from the SHA256SUMS list that
# the publisher keeps beside the image, so that a new "current" image is still accepted.
$UbuntuImageSha256 = ''
$UbuntuImageSumsUrl = 'https://cloud-images.ubuntu.com/wsl/releases/24.04/current/SHA256SUMS'
$MinimumImageBytes = 100000000

function Get-TrimmedPathText {
    param([string]$Text)
    if ($null -eq $Text) { return '' }
    return $Text.Trim().Trim('"').Trim()
}

# --- project root, wsl.exe (before the log exists; failures end with exit code 1) -----------------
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

$WslExe = ''
if (-not [string]::IsNullOrEmpty($env:SystemRoot)) {
    $systemWsl = Join-Path $env:SystemRoot 'System32\wsl.exe'
    if (Test-Path -LiteralPath $systemWsl -PathType Leaf) { $WslExe = $systemWsl }
}
if ([string]::IsNullOrEmpty($WslExe)) {
    $found = Get-Command 'wsl.exe' -CommandType Application -ErrorAction SilentlyContinue | Select-Object -First 1
    if ($null -ne $found) { $WslExe = $found.Path }
}
if ([string]::IsNullOrEmpty($WslExe)) {
    Write-Host 'wsl.exe wurde nicht gefunden. WSL 2 zuerst installieren.'
    exit 1
}

$LogDir = Join-Path $ProjectRoot 'logs'
$BootstrapLog = Join-Path $LogDir 'installer-bootstrap.log'
$WslLog = Join-Path $LogDir 'wsl-install.log'
$DistroDir = Join-Path $env:LOCALAPPDATA $DistroName
$ImageFileName = 'ubuntu-noble-wsl-amd64-wsl.rootfs.tar.gz'
$ImageFile = Join-Path $env:TEMP $ImageFileName
$PartFile = $ImageFile + '.part'

function Write-Log {
    param([AllowEmptyString()][string]$Message)
    $line = '[' + (Get-Date).ToString('yyyy-MM-dd HH:mm:ss.fff zzz') + '] ' + $Message
    [System.IO.File]::AppendAllText($BootstrapLog, $line + "`r`n", $Utf8NoBom)
    Write-Host $line
}

# Console colours exist only with a console; hidden, the text is written plainly.
function Write-Colored {
    param([AllowEmptyString()][string]$Text, [System.ConsoleColor]$Color)
    try { Write-Host $Text -ForegroundColor $Color } catch { Write-Host $Text }
}

# Runs a program with an argument array, standard error merged; every output line goes into
# $LogFile and to the console. Returns the exit code; a non-zero one fails unless -AllowFailure.
function Invoke-Native {
    param(
        [string]$FilePath,
        [string[]]$Arguments = @(),
        [string]$LogFile = $BootstrapLog,
        [switch]$AllowFailure
    )
    Write-Log ('CMD: {0} {1}' -f $FilePath, ($Arguments -join ' '))
    $previous = $ErrorActionPreference
    $ErrorActionPreference = 'Continue'
    try {
        & $FilePath @Arguments 2>&1 | ForEach-Object {
            $line = [string]$_
            [System.IO.File]::AppendAllText($LogFile, $line + "`r`n", $Utf8NoBom)
            Write-Host $line
        }
        $nativeExit = $LASTEXITCODE
    } finally {
        $ErrorActionPreference = $previous
    }
    if ($null -eq $nativeExit) { $nativeExit = 0 }
    Write-Log ('Prozess beendet: {0}; Exitcode={1}' -f $FilePath, $nativeExit)
    if ($nativeExit -ne 0 -and -not $AllowFailure) {
        throw "Befehl fehlgeschlagen (Exitcode $nativeExit): $FilePath $($Arguments -join ' ')"
    }
    return $nativeExit
}

function ConvertTo-Base64EnvValue {
    param([string]$Value)
    if ([string]::IsNullOrEmpty($Value)) { return '' }
    return [Convert]::ToBase64String([System.Text.Encoding]::UTF8.GetBytes($Value))
}

function Get-RegisteredDistro {
    if (-not (Test-Path -LiteralPath $LxssKey)) { return $null }
    foreach ($key in @(Get-ChildItem -LiteralPath $LxssKey -ErrorAction SilentlyContinue)) {
        try {
            $entry = Get-ItemProperty -LiteralPath $key.PSPath -ErrorAction Stop
        } catch {
            continue
        }
        if ($entry.DistributionName -eq $DistroName) { return $entry }
    }
    return $null
}

function Test-WslDistro {
    $entry = Get-RegisteredDistro
    if ($null -eq $entry) { return $false }
    Write-Log ('WSL-Registrierung gefunden: {0}; BasePath={1}' -f $entry.DistributionName, $entry.BasePath)
    $probe = Invoke-Native -FilePath $WslExe -Arguments @('-d', $DistroName, '-u', 'root', '--exec', '/bin/true') -AllowFailure
    if ($probe -ne 0) {
        throw "Die WSL-Distribution '$DistroName' ist registriert, laesst sich aber nicht starten. Bitte 'wsl --shutdown' ausfuehren und erneut versuchen."
    }
    return $true
}

# The digest the image must have, in lower case: the pinned setting, else the line for the image's
# file name in the publisher's SHA256SUMS list ("<digest> *<name>" or "<digest>  <name>").
function Get-ExpectedImageDigest {
    if (-not [string]::IsNullOrWhiteSpace($UbuntuImageSha256)) {
        $pinned = $UbuntuImageSha256.Trim().ToLowerInvariant()
        if ($pinned -notmatch '^[0-9a-f]{64}$') { throw "Ungueltige SHA-256-Einstellung fuer das Ubuntu-Archiv: '$pinned'" }
        return $pinned
    }
    $sumsFile = Join-Path $env:TEMP 'ubuntu-noble-wsl-SHA256SUMS.txt'
    if (Test-Path -LiteralPath $sumsFile) { Remove-Item -LiteralPath $sumsFile -Force }
    Invoke-Native -FilePath $script:CurlExe -Arguments @('-fsSL', '--retry', '4', '--retry-delay', '3', '--connect-timeout', '30',
        $UbuntuImageSumsUrl, '-o', $sumsFile) | Out-Null
    $digest = ''
    foreach ($line in [System.IO.File]::ReadAllLines($sumsFile)) {
        if ($line -match '^\s*([0-9A-Fa-f]{64})\s+\*?(.+?)\s*$' -and $Matches[2] -eq $ImageFileName) {
            $digest = $Matches[1].ToLowerInvariant()
            break
        }
    }
    Remove-Item -LiteralPath $sumsFile -Force
    if ([string]::IsNullOrEmpty($digest)) {
        throw "Fuer $ImageFileName steht keine SHA-256-Pruefsumme in $UbuntuImageSumsUrl. Das Ubuntu-Archiv wird nicht importiert."
    }
    return $digest
}

# True when the file's SHA-256 digest is the expected one; logs both when they differ.
function Test-ImageDigest {
    param([string]$Path)
    if ([string]::IsNullOrEmpty($script:ExpectedImageDigest)) { $script:ExpectedImageDigest = Get-ExpectedImageDigest }
    $actual = (Get-FileHash -LiteralPath $Path -Algorithm SHA256).Hash.ToLowerInvariant()
    if ($actual -eq $script:ExpectedImageDigest) {
        Write-Log "SHA-256 des Ubuntu-Archivs bestaetigt: $actual"
        return $true
    }
    Write-Log ('SHA-256 des Ubuntu-Archivs weicht ab: {0}; erwartet {1}' -f $actual, $script:ExpectedImageDigest)
    return $false
}

# --- main sequence -----------------------------------------------------------------------------------
try {
    if (-not (Test-Path -LiteralPath $LogDir -PathType Container)) {
        New-Item -ItemType Directory -Path $LogDir -Force | Out-Null
    }
    [System.IO.File]::WriteAllText($BootstrapLog, '', $Utf8NoBom)
    Write-Log ('=' * 60)
    Write-Log "ZivurErored $AppVersion - WINDOWS BOOTSTRAP"
    Write-Log ('Projektordner: {0}' -f $ProjectRoot)
    Write-Log ('Benutzer: {0}' -f [Environment]::UserName)
    Write-Log ('PowerShell: {0}' -f $PSVersionTable.PSVersion)
    Write-Log ('WSL-Programm: {0}' -f $WslExe)

    foreach ($required in @('app\main', 'requirements.txt', 'tools\install_wsl.sh', 'tools\extract_acestep', 'tools\diagnose_windows.ps1')) {
        if (-not (Test-Path -LiteralPath (Join-Path $ProjectRoot $required) -PathType Leaf)) {
            throw "Erforderliche Projektdatei fehlt: $required"
        }
    }
    $curl = Get-Command 'curl.exe' -CommandType Application -ErrorAction SilentlyContinue | Select-Object -First 1
    if ($null -eq $curl) { throw 'curl.exe wurde nicht gefunden.' }
    $script:CurlExe = $curl.Path
    $script:ExpectedImageDigest = ''

    Write-Log 'Pruefe WSL-Grundstatus ...'
    Invoke-Native -FilePath $WslExe -Arguments @('--status') | Out-Null
    Invoke-Native -FilePath $WslExe -Arguments @('--version') -AllowFailure | Out-Null
    Invoke-Native -FilePath $WslExe -Arguments @('--list', '--verbose') -AllowFailure | Out-Null

    if (Test-WslDistro) {
        Write-Log "Vorhandene WSL-Distribution '$DistroName' ist startbereit. Import wird uebersprungen."
    } else {
        Write-Log "Eigene Ubuntu-24.04-WSL-Distribution '$DistroName' wird eingerichtet."

        if (Test-Path -LiteralPath $ImageFile -PathType Leaf) {
            Write-Log 'Pruefe vorhandenes Ubuntu-Archiv ...'
            $tar = Get-Command 'tar.exe' -CommandType Application -ErrorAction SilentlyContinue | Select-Object -First 1
            if ($null -ne $tar) {
                $previous = $ErrorActionPreference
                $ErrorActionPreference = 'Continue'
                try {
                    & $tar.Path -tzf $ImageFile *> $null
                    $listCode = $LASTEXITCODE
                } finally {
                    $ErrorActionPreference = $previous
                }
                if ($listCode -ne 0) {
                    Write-Log 'Vorhandenes Ubuntu-Archiv ist unvollstaendig und wird entfernt.'
                    Remove-Item -LiteralPath $ImageFile -Force
                }
            }
            # An image left from an earlier run is imported only with the expected digest; any
            # other is downloaded again.
            if ((Test-Path -LiteralPath $ImageFile -PathType Leaf) -and -not (Test-ImageDigest $ImageFile)) {
                Write-Log 'Vorhandenes Ubuntu-Archiv hat nicht die erwartete SHA-256-Pruefsumme und wird entfernt.'
                Remove-Item -LiteralPath $ImageFile -Force
            }
        }

        if (-not (Test-Path -LiteralPath $ImageFile -PathType Leaf)) {
            Write-Log 'Lade offizielle Ubuntu-24.04-WSL-Grundlage herunter (ca. 300-400 MB) ...'
            if (Test-Path -LiteralPath $PartFile) { Remove-Item -LiteralPath $PartFile -Force }
            Invoke-Native -FilePath $script:CurlExe -Arguments @('-fL', '--retry', '4', '--retry-delay', '3', '--connect-timeout', '30',
                $UbuntuImageUrl, '-o', $PartFile) | Out-Null
            if (-not (Test-Path -LiteralPath $PartFile -PathType Leaf)) {
                throw 'Ubuntu-Download hat keine Archivdatei erzeugt.'
            }
            $size = (Get-Item -LiteralPath $PartFile).Length
            if ($size -lt $MinimumImageBytes) {
                throw "Ubuntu-Archiv ist unplausibel klein ($size Bytes). Download wird nicht importiert."
            }
            if (-not (Test-ImageDigest $PartFile)) {
                Remove-Item -LiteralPath $PartFile -Force
                throw 'Das heruntergeladene Ubuntu-Archiv hat nicht die erwartete SHA-256-Pruefsumme und wurde geloescht. Es wird nicht importiert; bitte die Installation spaeter erneut starten.'
            }
            Move-Item -LiteralPath $PartFile -Destination $ImageFile -Force
        }

        $finalSize = (Get-Item -LiteralPath $ImageFile).Length
        if ($finalSize -lt $MinimumImageBytes) {
            throw "Ubuntu-Archiv unvollstaendig: $finalSize Bytes."
        }

        if (Test-Path -LiteralPath $DistroDir) {
            $backup = $DistroDir + '.incomplete-backup-' + (Get-Date).ToString('yyyyMMdd-HHmmss')
            Move-Item -LiteralPath $DistroDir -Destination $backup
            Write-Log "Sichere unregistrierten WSL-Restordner nach: $backup"
        }
        New-Item -ItemType Directory -Path $DistroDir -Force | Out-Null

        Write-Log 'Importiere Ubuntu-24.04 als eigene WSL2-Distribution ...'
        Invoke-Native -FilePath $WslExe -Arguments @('--import', $DistroName, $DistroDir, $ImageFile, '--version', '2') | Out-Null
        if (-not (Test-WslDistro)) {
            throw 'Die importierte WSL-Distribution konnte nach dem Import nicht gestartet werden.'
        }
    }

    if (Test-Path -LiteralPath $ImageFile -PathType Leaf) {
        Remove-Item -LiteralPath $ImageFile -Force
        Write-Log 'Temporäres Ubuntu-Archiv entfernt.'
    }

    Write-Log 'Konvertiere Projektordnerpfad nach WSL ...'
    $WslInputProjectRoot = $ProjectRoot.Replace('\', '/')
    if ($WslInputProjectRoot -notmatch '^[A-Za-z]:/') {
        throw "Windows-Projektpfad hat ein unerwartetes Format: '$WslInputProjectRoot'"
    }
    $previous = $ErrorActionPreference
    $ErrorActionPreference = 'Continue'
    try {
        $pathOutput = @(& $WslExe -d $DistroName -u root --exec wslpath -a $WslInputProjectRoot 2>&1 | ForEach-Object { [string]$_ })
        $pathCode = $LASTEXITCODE
    } finally {
        $ErrorActionPreference = $previous
    }
    if ($pathCode -ne 0) {
        throw ('wslpath fehlgeschlagen: ' + ($pathOutput -join ' '))
    }
    $rootLinux = ($pathOutput -join "`n").Trim()
    if (-not $rootLinux.StartsWith('/')) {
        throw "Ungueltiger WSL-Projektpfad: '$rootLinux'"
    }
    Write-Log "WSL-Projektpfad: $rootLinux"

    Write-Log 'Starte Linux-/ROCm-/PyTorch-/ACE-Step-Installation. WSL-Protokoll: wsl-install.log'
    Invoke-Native -FilePath $WslExe -Arguments @('-d', $DistroName, '-u', 'root', '--exec', 'env',
        ('ZIVURERORED_WINDOWS_ROOT_B64=' + (ConvertTo-Base64EnvValue $rootLinux)),
        'bash', "$rootLinux/tools/install_wsl.sh") | Out-Null

    Write-Log 'Pruefe abschliessend, ob die WSL-Distribution wieder startbar ist ...'
    if (-not (Test-WslDistro)) {
        throw 'WSL-Distribution antwortet nach Abschluss nicht mehr.'
    }

    Write-Log 'INSTALLATION ERFOLGREICH ABGESCHLOSSEN.'
    Write-Log 'Naechster Schritt: Wenn das Setup von ZivurErored.exe gestartet wurde, wird das Studio automatisch geoeffnet. Bei separat aufgerufenem Setup bitte ZivurErored.exe starten.'
    Write-Colored '' Green
    Write-Colored "Installation abgeschlossen. ZivurErored wird durch den EXE-Launcher fortgesetzt. Logs: $LogDir" Green
    exit 0
} catch {
    $message = $_.Exception.Message
    Write-Log "FEHLER: $message"
    Write-Log ('PowerShell-Fehlerposition: {0}' -f $_.InvocationInfo.PositionMessage)
    Write-Colored '' Red
    Write-Colored "INSTALLATION ABGEBROCHEN: $message" Red
    Write-Colored "Details: $BootstrapLog" Yellow
    Write-Colored "WSL-Details: $WslLog" Yellow
    exit 1
}
