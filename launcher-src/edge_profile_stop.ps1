# Ends every Microsoft Edge process of the studio's app profile, and only those. The launcher runs
# this text hidden through -EncodedCommand; the profile directory arrives in the environment
# variable ZIVURERORED_EDGE_PROFILE and never becomes part of the script text.
$ErrorActionPreference = 'SilentlyContinue'
if ([string]::IsNullOrWhiteSpace($env:ZIVURERORED_EDGE_PROFILE)) {
    # An empty profile would match every Edge process of the user.
    [Console]::Error.WriteLine('ZIVURERORED_EDGE_PROFILE fehlt')
    exit 3
}
$profile = [System.IO.Path]::GetFullPath($env:ZIVURERORED_EDGE_PROFILE).TrimEnd('\')
$taskkill = Join-Path $env:SystemRoot 'System32\taskkill.exe'

function Find-ZivurEroredEdge {
    return @(Get-CimInstance -ClassName Win32_Process -Filter "Name = 'msedge.exe'" | Where-Object {
        $_.CommandLine -and $_.CommandLine.IndexOf($profile, [System.StringComparison]::OrdinalIgnoreCase) -ge 0
    })
}

$found = Find-ZivurEroredEdge
if ($found.Count -gt 0) {
    # The browser main processes; Edge's renderer, GPU and utility processes carry --type=.
    $roots = @($found | Where-Object { $_.CommandLine -notmatch '(?:^|\s)--type=' })
    if ($roots.Count -eq 0) {
        $ids = @($found | ForEach-Object { $_.ProcessId })
        $roots = @($found | Where-Object { $ids -notcontains $_.ParentProcessId })
    }
    foreach ($root in $roots) {
        & $taskkill /PID $root.ProcessId /T /F *> $null
    }
}

$deadline = [DateTime]::UtcNow.AddSeconds(7)
do {
    $remaining = Find-ZivurEroredEdge
    if ($remaining.Count -eq 0) { break }
    Start-Sleep -Milliseconds 180
} while ([DateTime]::UtcNow -lt $deadline)

if ($remaining.Count -gt 0) {
    [Console]::Error.WriteLine('ZIVURERORED_EDGE_REMAINING=' + $remaining.Count)
    exit 2
}
[Console]::Out.WriteLine('ZIVURERORED_EDGE_PROFILE_CLOSED')
exit 0
