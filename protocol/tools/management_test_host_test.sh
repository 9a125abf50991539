#!/usr/bin/env bash
# Black-box test of tervalis_management_test_host: walks the management route table with curl
# and jq, with authentication off and on, and looks at the listening socket and the log.
#
#   management_test_host_test.sh <path of tervalis_management_test_host>
set -euo pipefail

HOST_PROGRAM=$1
WORK=$(mktemp -d)
HOST_PID=
MOUNTED=
PORT=
AUTH=()
CURRENT=

cleanup() {
    if [ -n "$HOST_PID" ]; then
        kill -TERM "$HOST_PID" 2>/dev/null || true
        wait "$HOST_PID" 2>/dev/null || true
    fi
    if [ -n "$MOUNTED" ]; then
        umount "$WORK/tmp" || true
    fi
    rm -rf "$WORK"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# start_host [host options...]: starts the host and reads the port from its first line. The host
# makes its machine root under $WORK/tmp.
start_host() {
    mkdir -p "$WORK/tmp"
    TMPDIR="$WORK/tmp" "$HOST_PROGRAM" --port 0 "$@" >"$WORK/host.out" 2>"$WORK/host.err" &
    HOST_PID=$!
    for _ in $(seq 1 600); do
        if grep -q '^port ' "$WORK/host.out" 2>/dev/null; then
            break
        fi
        kill -0 "$HOST_PID" 2>/dev/null || fail "the host ended: $(cat "$WORK/host.err")"
        sleep 0.05
    done
    PORT=$(awk '/^port /{print $2; exit}' "$WORK/host.out")
    [ -n "$PORT" ] || fail "no port line"
    [ "$(head -n1 "$WORK/host.out")" = "port $PORT" ] || fail "the port line is not the first"
}

stop_host() {
    kill -TERM "$HOST_PID"
    wait "$HOST_PID" || fail "the host ended with status $?"
    HOST_PID=
    [ -z "$(ls -A "$WORK/tmp")" ] || fail "the host left its machine root behind"
}

# data_file NAME: the path of a file of the running host's data folder.
data_file() {
    local files=("$WORK"/tmp/morvane-test-*/drives/C/ProgramData/Morvane/Tervalis/"$1")
    [ -f "${files[0]}" ] || fail "no $1 in the host's data folder"
    printf '%s' "${files[0]}"
}

# keep_file NAME / expect_saved NAME WHAT: the file was rewritten since it was kept.
keep_file() {
    cp "$(data_file "$1")" "$WORK/kept-$1"
}
expect_saved() {
    if cmp -s "$(data_file "$1")" "$WORK/kept-$1"; then
        fail "$2 was not saved to $1"
    fi
}

# call METHOD PATH [curl arguments...]: STATUS, $WORK/body and $WORK/headers of the answer.
call() {
    local method=$1 path=$2
    shift 2
    CURRENT="$method $path"
    STATUS=$(curl -s -o "$WORK/body" -D "$WORK/headers" -w '%{http_code}' -X "$method" "$@" \
        "http://127.0.0.1:$PORT$path")
}

# expect STATUS [jq filter that must hold]: the last answer; never a Content-Type, no
# Content-Length on 204.
expect() {
    [ "$STATUS" = "$1" ] || fail "$CURRENT: status $STATUS, expected $1: $(cat "$WORK/body")"
    if [ $# -ge 2 ]; then
        jq -e "$2" "$WORK/body" >/dev/null || fail "$CURRENT: $(cat "$WORK/body") does not satisfy $2"
    fi
    if grep -qi '^content-type:' "$WORK/headers"; then
        fail "$CURRENT: answered with a Content-Type"
    fi
    if [ "$1" = 204 ] && grep -qi '^content-length:' "$WORK/headers"; then
        fail "$CURRENT: a 204 with a Content-Length"
    fi
}

# request METHOD PATH STATUS [jq filter] [-- curl arguments...], with the mode's credentials.
request() {
    local method=$1 path=$2 status=$3 filter=
    shift 3
    if [ $# -gt 0 ] && [ "$1" != -- ]; then
        filter=$1
        shift
    fi
    [ $# -gt 0 ] && shift
    call "$method" "$path" "${AUTH[@]}" "$@"
    if [ -n "$filter" ]; then expect "$status" "$filter"; else expect "$status"; fi
}


walk_routes() {
    request GET /statistics 200 '.blocked == 0 and .whiteListCount >= 0'
    # The session's feature states are those of the default documents.
    request GET /api/tervalis/v2/deployment 200 '.FileProtectionEnabled == true and .SelfDefenseEnabled == true
        and .NetworkClientProtectionEnabled == true and .NetworkServerProtectionEnabled == false'
    request GET /settings/networkfileprotection 200 '.recoveredFilesFolder == "C:\\Recovered"'
    printf '%s' '{"recoveredFilesFolder": "C:\\Recovered2"}' >"$WORK/folder.json"
    keep_file tervalis.xml
    request PUT /settings/networkfileprotection 200 '.errorCode == 0' -- --data-binary @"$WORK/folder.json"
    expect_saved tervalis.xml "the recovered-files folder"
    request GET /settings/networkfileprotection 200 '.recoveredFilesFolder == "C:\\Recovered2"'
    request GET '/graphs?limit=5' 200 'type == "array"'
    request GET /history 200 '.pagination.total == 25 and [.data[].id] == [24,23,22,21,20,19,18,17,16,15]'
    request GET '/history?limit=3&offset=5' 200 \
        '[.data[].id] == [19,18,17] and .pagination.before == 16 and .pagination.after == 20'
    request GET '/history?limit=10&before=4' 200 '[.data[].id] == [4,3,2,1,0] and (.pagination | has("before") | not)'

    local list
    for list in excludes processImages/white processImages/black processImages/backupwhite; do
        request GET "/lists/$list" 200 'length == 1 and (.[0].path | startswith("C:\\"))'
    done
    for list in connections/white connections/black; do
        request GET "/lists/$list" 200 'length == 1 and (.[0].userName | length > 0)'
    done
    printf '%s' '{"additions": [{"path": "C:\\Tools\\added.exe"}], "removals": []}' >"$WORK/add.json"
    keep_file user_white_path_list.xml
    request PUT /lists/processImages/white 200 '.errorCode == 0' -- --data-binary @"$WORK/add.json"
    expect_saved user_white_path_list.xml "the white list addition"
    request GET /lists/processImages/white 200 'map(.path) | index("C:\\Tools\\added.exe") != null'
    printf '%s' '{"additions": [{"connection": {"hostName": "srv", "domainName": "corp", "userName": "ann"}}], "removals": []}' \
        >"$WORK/connection.json"
    request PUT /lists/connections/black 200 '.errorCode == 0' -- --data-binary @"$WORK/connection.json"
    request GET /lists/connections/black 200 'map(.hostName) | index("srv") != null'
    request PUT /lists/excludes 200 '.errorCode == 0' -- --data-binary @"$WORK/add.json"
    request PUT /lists/processImages/backupwhite 200 '.errorCode == 0' -- --data-binary @"$WORK/add.json"
    # Already on the white list: refused for the black one.
    request PUT /lists/processImages/black 400 '.errorCode == 4' -- --data-binary @"$WORK/add.json"
    printf '%s' '{"additions": [{"connection": {"hostName": "nas", "domainName": "corp", "userName": "bob"}}], "removals": []}' \
        >"$WORK/connection2.json"
    request PUT /lists/connections/white 200 '.errorCode == 0' -- --data-binary @"$WORK/connection2.json"
    request GET /lists/connections/white 200 'map(.hostName) | index("nas") != null'

    # The icon address of C:\Users\Zoé\miner.exe (its base64 holds a "/") carries the host's port.
    request GET /lists/processImages/watched 200 'length == 2'
    local icon
    icon=$(jq -r '.[] | select(.path == "C:\\Users\\Zoé\\miner.exe") | .iconUrls["32x32"]' "$WORK/body")
    case "$icon" in
        "http://127.0.0.1:$PORT/icons/"*/*) ;;
        *) fail "icon address $icon" ;;
    esac
    request GET "${icon#http://127.0.0.1:$PORT}" 200
    [ "$(head -c 8 "$WORK/body" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] || fail "the icon is no PNG"

    request PUT /update 200 '.errorCode == 0'
    request GET /api/tervalis/v2/healthcheck 200 '.errorCode == 0'
    printf '%s' '{"storageSize": 30}' >"$WORK/snapshot.json"
    request PUT /settings/snapshotstorage 200 '.errorCode == 0' -- --data-binary @"$WORK/snapshot.json"
    request GET /settings/sessionfilemonitoringstatus 200 'has("filesMonitored")'
    request GET /api/tervalis/v2/deployment 200 '.NetworkClientProtectionRestorePath == "C:\\Recovered2"'
    request POST /api/tervalis/v2/flushlogs 200 '.errorCode == 0'

    request PUT /api/tervalis/v2/useraction/threat 400 '.errorType == "IdNotFound"' -- \
        --data-binary '{"threatId": 7, "action": "AllowProcess"}'
    request GET /api/tervalis/v2/useraction/threat/1/affectedFiles 200 'length == 2'
    request GET /api/tervalis/v2/useraction/threat/1/restoreStatus 404 '.errorCode == 255'
    request PUT /api/tervalis/v2/useraction/threat 204 -- --data-binary '{"threatId": 1, "action": "AllowProcess"}'
    request GET /api/tervalis/v2/states 200 '.sessionEnabled == true'
    request POST /api/tervalis/v2/uninstall-password-protection/validate 200 '.result == true' -- \
        --data-binary '{"passwordHash": "test-uninstall-hash"}'
    request POST /api/tervalis/v2/uninstall-password-protection/validate 200 '.result == false' -- \
        --data-binary '{"passwordHash": "wrong"}'
    request GET /api/tervalis/v2/uninstall-password-protection/status 200 '.passwordProtectionEnabled == true'
    request PUT /config 200 '.errorCode == 0' -- --data-binary '[{"name": "telemetry", "data": "eyJlbmFibGVkIjogdHJ1ZX0="}]'
    # Telemetry data without "enabled" ({}) is refused.
    request PUT /config 422 '.errorCode == 0' -- --data-binary '[{"name": "telemetry", "data": "e30="}]'

    # A policy posted and put reads back; removing it stops the session, posting it starts it.
    keep_file file_protection.xml
    keep_file user_black_path_list.xml
    request POST /api/tervalis/v2/deployment 204 -- --data-binary @"$POLICY"
    expect_saved file_protection.xml "the policy"
    expect_saved user_black_path_list.xml "the policy's black list"
    request GET /api/tervalis/v2/deployment 200 '(.ProcessBlacklist | sort) == ["C:\\Temp\\locker.exe", "C:\\Temp\\miner.exe"]'
    # The session's feature states follow the switches of the posted policy.
    request GET /api/tervalis/v2/deployment 200 '.FileProtectionEnabled == true and .SelfDefenseEnabled == false
        and .NetworkClientProtectionEnabled == false and .NetworkServerProtectionEnabled == true'
    request DELETE /api/tervalis/v2/deployment 204
    request GET /api/tervalis/v2/deployment 400
    request GET /api/tervalis/v2/states 200 '.sessionEnabled == false'
    request PUT /api/tervalis/v2/deployment 204 -- --data-binary @"$POLICY"
    request GET /api/tervalis/v2/deployment 200 'has("ProcessBlacklist")'
    request GET /api/tervalis/v2/states 200 '.sessionEnabled == true'
}

refusals() {
    local route
    for route in "GET /nothing" "POST /statistics" "GET /statistics/" "GET /icons/" \
        "GET /api/tervalis/v2/useraction/threat/12a/affectedFiles" "DELETE /settings/networkfileprotection"; do
        request ${route% *} "${route#* }" 500 '.errorCode == 255'
    done
    request GET /statistics 500 '.errorCode == 255' -- --data-binary 'x'
    request PUT /settings/snapshotstorage 500 '.errorCode == 255'
    request PUT /settings/snapshotstorage 500 '.errorCode == 255' -- --data-binary 'not json'
    request GET /statistics 400 '.errorCode == 400' -- -H 'Host: rebind.example'
    request GET /statistics 200 -- -H "Host: localhost:$PORT"
    request GET /statistics 200 -- -H 'Host: 127.0.0.1'
    # Only the server's own loopback origin: a page, sandboxed frame, file or extension is refused.
    local origin
    for origin in http://rebind.example "http://localhost:$((PORT + 1))" null file:// chrome-extension://x; do
        request GET /statistics 403 '.errorCode == 403' -- -H "Origin: $origin"
        request POST /api/tervalis/v2/deployment 403 '.errorCode == 403' -- -H "Origin: $origin" \
            -H 'Content-Type: text/plain' --data-binary '{"state": "removing"}'
    done
    request GET /api/tervalis/v2/states 200 '.sessionEnabled == true'
    request GET /statistics 200 -- -H "Origin: http://127.0.0.1:$PORT"
    # Framing that a proxy in front could read otherwise: 400, and the connection closed.
    local shape
    for shape in $'Host: 127.0.0.1\r\nHost: evil.example' \
        $'Host: 127.0.0.1\r\nTransfer-Encoding: xchunked\r\nContent-Length: 2' \
        $'Host: 127.0.0.1\r\nTransfer-Encoding: chunked, identity'; do
        CURRENT="framing: $shape"
        exec 3<>"/dev/tcp/127.0.0.1/$PORT"
        printf 'PUT /update HTTP/1.1\r\n%s\r\n\r\n{}' "$shape" >&3
        local answer
        answer=$(timeout 5 cat <&3 | tr -d '\r') || fail "$CURRENT: the connection stayed open"
        exec 3<&-
        [ "$(printf '%s' "$answer" | head -n1)" = "HTTP/1.1 400 Bad Request" ] || fail "$CURRENT: $answer"
    done
}

POLICY=$(dirname "$0")/../tests/fixtures/policy-update.json
[ -f "$POLICY" ] || fail "no policy fixture at $POLICY"

# Authentication off: no credentials needed.
start_host
AUTH=()
walk_routes
refusals
stop_host

# A full data folder: a list change that cannot be saved is answered as failed, and the list and
# its file stay as they were. The machine root is a small tmpfs (needs the right to mount).
mkdir -p "$WORK/tmp"
if mount -t tmpfs -o size=32m tmpfs "$WORK/tmp" 2>/dev/null; then
    MOUNTED=1
    start_host
    AUTH=()
    request GET /lists/processImages/white 200
    cp "$WORK/body" "$WORK/white-before"
    keep_file user_white_path_list.xml
    cat /dev/zero >"$WORK/tmp/fill" 2>/dev/null || true
    request PUT /lists/processImages/white 400 '.errorCode == 1' -- --data-binary @"$WORK/add.json"
    request GET /lists/processImages/white 200
    cmp -s "$WORK/body" "$WORK/white-before" || fail "the list changed on a full disk: $(cat "$WORK/body")"
    cmp -s "$(data_file user_white_path_list.xml)" "$WORK/kept-user_white_path_list.xml" ||
        fail "the list file changed on a full disk"
    # A policy whose lists cannot be saved: answered as failed, the first list stays as it was.
    request GET /lists/processImages/black 200
    cp "$WORK/body" "$WORK/black-before"
    keep_file user_black_path_list.xml
    request POST /api/tervalis/v2/deployment 500 -- --data-binary @"$POLICY"
    request GET /lists/processImages/black 200
    cmp -s "$WORK/body" "$WORK/black-before" || fail "a policy changed the black list on a full disk: $(cat "$WORK/body")"
    cmp -s "$(data_file user_black_path_list.xml)" "$WORK/kept-user_black_path_list.xml" ||
        fail "the black list file changed on a full disk"
    rm "$WORK/tmp/fill"
    request PUT /lists/processImages/white 200 '.errorCode == 0' -- --data-binary @"$WORK/add.json"
    expect_saved user_white_path_list.xml "the white list addition after space was freed"
    stop_host
    umount "$WORK/tmp"
    MOUNTED=
else
    echo "full data folder: not tried, tmpfs cannot be mounted here"
fi

# Authentication on, with the log at debug.
TOKEN=secret-token-44
start_host --auth-token "$TOKEN" --log-dir "$WORK/logs"
AUTH=()
request GET /statistics 401 '.errorCode == 401'
request GET /statistics 401 '.errorCode == 401' -- -H 'Authorization: Basic c2VjcmV0LWJhc2ljLWNyZWQ='
request GET /statistics 401 '.errorCode == 401' -- -H 'Authorization: Bearer '
request GET /statistics 401 '.errorCode == 401' -- -H 'Authorization: Bearer wrong'
request GET /statistics 200 -- -H "Authorization: bearer $TOKEN"
request GET /statistics 200 -- -H "authorization: Bearer $TOKEN"
request GET /api/tervalis/v2/healthcheck 200 '.errorCode == 0'
request POST /api/tervalis/v2/flushlogs 200 '.errorCode == 0'
request POST /api/tervalis/v2/uninstall-password-protection/validate 200 '.result == true' -- \
    --data-binary '{"passwordHash": "test-uninstall-hash"}'
request GET /api/tervalis/v2/uninstall-password-protection/status 200 '.passwordProtectionEnabled == true'
AUTH=(-H "Authorization: Bearer $TOKEN")
walk_routes
refusals

# The listening socket is bound to 127.0.0.1 only.
port_hex=$(printf '%04X' "$PORT")
listening=$(awk -v port=":$port_hex" '$4 == "0A" && $2 ~ port"$" {print $2}' /proc/net/tcp /proc/net/tcp6 2>/dev/null)
[ "$listening" = "0100007F:$port_hex" ] || fail "listening on: $listening"

# The log holds the requests but none of the secrets.
AUTH=()
request POST /api/tervalis/v2/flushlogs 200
grep -q 'Received HTTP request ' "$WORK"/logs/* || fail "no \"Received HTTP request \" line in the log"
for secret in "$TOKEN" c2VjcmV0LWJhc2ljLWNyZWQ= test-uninstall-hash \
    5e884898da28047151d0e56f8dc6292773603d0d6aabbdd62a11ef721d1542d8; do
    if grep -q -- "$secret" "$WORK"/logs/*; then
        fail "the log holds $secret"
    fi
done
stop_host
echo "management test host: all routes answered as expected"
