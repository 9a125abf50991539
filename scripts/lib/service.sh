# Sourced by the scripts that install, run and attack the protection service: its names, the
# tools of the build and the questions they ask of the service and the driver stand-in.
# Needs $build (the build folder) and $MORVANE_ROOT (the machine root).

service=MorvaneTervalisService
service_key='HKLM\SYSTEM\CurrentControlSet\Services\MorvaneTervalisService'
# The value the service checks before it accepts a stop.
stop_guard_name=0693441e-5359-45b7-95cb-19ae4a5437f0
stop_guard_value=0x4D6F7276616E6531

sim=$build/kernel/win/vardeno/sim/vardeno_driver_sim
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
