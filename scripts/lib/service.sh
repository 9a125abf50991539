# Sourced by the scripts that install, run and attack the protection service: its names, the
# tools of the build and the questions they ask of the service and the driver stand-in.
# Needs $build (the build folder) and $MORVANE_ROOT (the machine root).

service=MorvaneTervalisService
service_key='HKLM\SYSTEM\CurrentControlSet\Services\MorvaneTervalisService'
# The value the service checks before it accepts a stop.
stop_guard_name=0693441e-5359-45b7-95cb-19ae4a5437f0
stop_guard_value=0x4D6F7276616E6531

sim=$build/kernel/win/vardeno/sim/vardeno_driver_sim
agent_core=$build/agent_client/tools/tervalis_agent_core_sim
sc=$build/platform/tools/sc/sc
reg=$build/platform/reg
logs=$MORVANE_ROOT/drives/C/ProgramData/Morvane/Tervalis/Logs

# The service's newest log file; nothing when it has written none yet.
newest_service_log() {
  ls -t "$logs"/*.log 2>/dev/null | head -n 1 || true
}

service_state_is() {
  "$sc" query "$service" 2>/dev/null | grep -q "STATE : [0-9]* $1"
}

write_stop_guard() {
  "$reg" add "$service_key" /v "$stop_guard_name" /t REG_QWORD /d "$stop_guard_value" /f >/dev/null
}

# The stand-in holds a started session: the service's driver session.
session_started() {
  "$sim" status 2>/dev/null | jq -e '[.sessions[] | select(.state == "started")] | length > 0' >/dev/null 2>&1
}

# The TCP port on which the service's process listens (its management interface on 127.0.0.1:
# the port of its settings); nothing while it listens on none.
management_port() {
  local pid
  pid=$("$sc" query "$service" 2>/dev/null | sed -n 's/^ *PID : \([0-9]*\)$/\1/p')
  [ -n "$pid" ] && [ "$pid" != 0 ] || return 0
  ss -Hltnp 2>/dev/null | grep -F "pid=$pid," | awk '{print $4}' | sed -n 's/^127\.0\.0\.1:\([0-9]*\)$/\1/p' |
    head -n 1
}

# The settings files that come with the installation are enciphered with the built-in key text
# and vector (updates/SettingsCipher.h); the service reads its stored files with them too.
settings_key=7461726e62656c00000000000000000000000000000000000000000000000000
settings_iv=706c6f64657800000000000000000000
decipher_settings() {  # file: prints the XML text
  openssl enc -d -aes-256-cbc -K "$settings_key" -iv "$settings_iv" -in "$1"
}
encipher_settings() {  # XML text on stdin, ciphertext to the file
  openssl enc -aes-256-cbc -K "$settings_key" -iv "$settings_iv" -out "$1"
}
