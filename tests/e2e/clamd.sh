# Sourced by the demo and the end-to-end test: starts Debian's clamd on a
# free loopback port with a signature database of our own, and stops it.
#
#   start_clamd WORKDIR   sets CLAMD_PORT and CLAMD_PID; WORKDIR/db holds the
#                         database (*.hdb files may be added before the call)
#   stop_clamd

eicar_test_file() {
    # The standard EICAR test file, written in pieces so that this script
    # itself does not carry it.
    printf '%s%s%s' 'X5O!P%@AP[4\PZX54(P^)7CC)7}$' 'EICAR-STANDARD-ANTIVIRUS' '-TEST-FILE!$H+H*' >"$1"
}

# Appends the whole-file hash of FILE to the database as signature NAME.
add_file_signature() {
    local file=$1 name=$2 db=$3
    printf '%s:%s:%s\n' "$(md5sum <"$file" | cut -d' ' -f1)" "$(stat -c %s "$file")" "$name" >>"$db"
}

start_clamd() {
    local work=$1
    mkdir -p "$work/db"
    local sample="$work/db/eicar.sample"
    eicar_test_file "$sample"
    add_file_signature "$sample" Eicar-Test-Signature "$work/db/tolveav-test.hdb"
    rm -f "$sample"

    # Ports below the system's range for outgoing connections, whose local
    # ends could otherwise take the port between the check and the bind; a
    # start that still loses the port tries another.
    local attempt
    for attempt in 1 2 3 4 5; do
        for _ in $(seq 50); do
            CLAMD_PORT=$((20000 + RANDOM % 12000))
            (exec 3<>"/dev/tcp/127.0.0.1/$CLAMD_PORT") 2>/dev/null || break
        done
        rm -f "$work/clamd.log"
        cat >"$work/clamd.conf" <<CONF
Foreground yes
TCPSocket $CLAMD_PORT
TCPAddr 127.0.0.1
DatabaseDirectory $work/db
LogFile $work/clamd.log
CONF
        clamd -c "$work/clamd.conf" >"$work/clamd.out" 2>&1 &
        CLAMD_PID=$!
        for _ in $(seq 300); do
            (exec 3<>"/dev/tcp/127.0.0.1/$CLAMD_PORT") 2>/dev/null && return 0
            kill -0 "$CLAMD_PID" 2>/dev/null || break
            sleep 0.1
        done
        if kill -0 "$CLAMD_PID" 2>/dev/null; then
            echo "clamd did not listen within 30 s"
            return 1
        fi
        wait "$CLAMD_PID" 2>/dev/null || true
        CLAMD_PID=
        grep -q "Cannot bind" "$work/clamd.log" 2>/dev/null && continue
        break
    done
    cat "$work/clamd.out" "$work/clamd.log" 2>/dev/null
    echo "clamd did not start"
    return 1
}

stop_clamd() {
    if [ -n "${CLAMD_PID:-}" ]; then
        kill "$CLAMD_PID" 2>/dev/null
        wait "$CLAMD_PID" 2>/dev/null
        CLAMD_PID=
    fi
    return 0
}
