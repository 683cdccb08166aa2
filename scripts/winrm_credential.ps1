# The WinRM credential of an environment, for the panel's remote commands.
#
# The panel's WinRM wrapper dot-sources this file from the data directory
# (". .\scripts\winrm_credential.ps1") and calls
#   Resolve-WinRMCredential -EnvironmentId <id> -Username <user> -UseCredentials <$true|$false>
# which returns a PSCredential, or nothing when no credential is wanted or none was given.
# An answer is cached per environment in cred_<id>.xml beside this file; Export-Clixml
# protects the password for the current Windows user, so only that user can read it back.

function Get-WinRMCredentialCachePath {
    param([string]$EnvironmentId)
    # The id becomes part of a file name: anything that could leave this folder is replaced.
    $safe = $EnvironmentId -replace '[^A-Za-z0-9_.-]', '_'
    Join-Path $PSScriptRoot ('cred_' + $safe + '.xml')
}

function Resolve-WinRMCredential {
    [CmdletBinding()]
    param(
        [string]$EnvironmentId,
        [string]$Username,
        [bool]$UseCredentials
    )

    if (-not $UseCredentials) { return $null }
    if ([string]::IsNullOrEmpty($EnvironmentId) -or $EnvironmentId -eq 'local') { return $null }

    $cache = Get-WinRMCredentialCachePath -EnvironmentId $EnvironmentId
    if (Test-Path -LiteralPath $cache) {
        $cached = $null
        try { $cached = Import-Clixml -LiteralPath $cache } catch { $cached = $null }
        if ($cached -is [System.Management.Automation.PSCredential] -and
            ([string]::IsNullOrEmpty($Username) -or $cached.UserName -eq $Username)) {
            return $cached
        }
        # Another user name is wanted now, or the cache cannot be read: ask again.
        Remove-Item -LiteralPath $cache -Force -ErrorAction SilentlyContinue
    }

    $cred = $null
    try {
        # The Windows credential dialog on the panel machine's desktop.
        $cred = $Host.UI.PromptForCredential('Velmora',
            "Enter remote credentials for environment '$EnvironmentId'",
            $Username, "velmora/$EnvironmentId")
    } catch {
        $cred = $null
    }
    if (-not $cred) {
        # Without a dialog (a host that cannot show one), the console prompt.
        try {
            $cred = Get-Credential -UserName $Username -Message "Enter remote credentials for environment '$EnvironmentId'"
        } catch {
            $cred = $null
        }
    }
    if (-not $cred) { return $null }

    try { $cred | Export-Clixml -LiteralPath $cache -Force } catch { }
    return $cred
}
