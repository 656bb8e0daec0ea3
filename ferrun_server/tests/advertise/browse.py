# A DNS-SD browser for the advertising tests, run inside the test's second network
# namespace: browses the server's two service types and prints one JSON line per event,
# with the resolved SRV target and port, the TXT strings in their order and the
# addresses. Ends when its standard input closes.
import json
import sys
import threading

from zeroconf import IPVersion, ServiceBrowser, ServiceStateChange, Zeroconf

TYPES = ["_vorivoz._tcp.local.", "_vorivoz._udp.local."]
lock = threading.Lock()


def emit(record):
    with lock:
        sys.stdout.write(json.dumps(record, ensure_ascii=False) + "\n")
        sys.stdout.flush()


def txt_strings(raw):
    out = []
    i = 0
    while raw and i < len(raw):
        n = raw[i]
        out.append(raw[i + 1 : i + 1 + n].decode("utf-8", "replace"))
        i += 1 + n
    return out


def on_change(zeroconf, service_type, name, state_change):
    if state_change is ServiceStateChange.Removed:
        emit({"event": "removed", "type": service_type, "name": name})
        return
    info = zeroconf.get_service_info(service_type, name, timeout=3000)
    if info is None:
        emit({"event": "unresolved", "type": service_type, "name": name})
        return
    emit(
        {
            "event": "added" if state_change is ServiceStateChange.Added else "updated",
            "type": service_type,
            "name": name,
            "server": info.server,
            "port": info.port,
            "txt": txt_strings(info.text),
            "addresses": info.parsed_addresses(),
        }
    )


def main():
    zc = Zeroconf(ip_version=IPVersion.V4Only)
    ServiceBrowser(zc, TYPES, handlers=[on_change])
    emit({"event": "ready"})
    sys.stdin.read()
    zc.close()


main()
