#!/usr/bin/python3
"""Records how a third-party mDNS responder (python3-zeroconf) answers our
one-shot queries, as test data for the packet parser.

Run as root; everything happens inside network namespaces created here:
  /usr/bin/python3 tests/data/mdns/capture.py tests/data/mdns
"""
import os, socket, struct, subprocess, sys, time

OUT = sys.argv[1] if len(sys.argv) > 1 else "."
SW, PRN, ME = "tvrcap-sw", "tvrcap-prn", "tvrcap-me"


def sh(*args):
    subprocess.run(args, check=True)


def setup():
    for ns in (SW, PRN, ME):
        subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)
        sh("ip", "netns", "add", ns)
        sh("ip", "-n", ns, "link", "set", "lo", "up")
    sh("ip", "-n", SW, "link", "add", "br0", "type", "bridge")
    sh("ip", "-n", SW, "link", "set", "br0", "up")
    for i, (ns, addr) in enumerate(((PRN, "10.77.0.50/24"), (ME, "10.77.0.10/24"))):
        sh("ip", "link", "add", f"v{i}", "netns", ns, "type", "veth", "peer", "name", f"s{i}", "netns", SW)
        sh("ip", "-n", ns, "link", "set", f"v{i}", "name", "eth0")
        sh("ip", "-n", ns, "addr", "add", addr, "dev", "eth0")
        sh("ip", "-n", ns, "link", "set", "eth0", "up")
        sh("ip", "-n", ns, "route", "add", "224.0.0.0/4", "dev", "eth0")
        sh("ip", "-n", SW, "link", "set", f"s{i}", "master", "br0", "up")


RESPONDER = r'''
import socket, time
from zeroconf import Zeroconf, ServiceInfo
zc = Zeroconf(interfaces=["10.77.0.50"])
for t, port in (("_pdl-datastream._tcp.local.", 9100), ("_ipp._tcp.local.", 631)):
    zc.register_service(ServiceInfo(t, "Kitchen Printer." + t, addresses=[socket.inet_aton("10.77.0.50")],
                                    port=port, properties={"note": "bar"}, server="kitchen-prn.local."))
print("ready", flush=True)
time.sleep(30)
'''


def query(name, qtype):
    q = struct.pack(">HHHHHH", 0, 0, 1, 0, 0, 0)
    for label in name.strip(".").split("."):
        q += bytes([len(label)]) + label.encode()
    return q + b"\0" + struct.pack(">HH", qtype, 1)


def main():
    setup()
    resp = subprocess.Popen(["ip", "netns", "exec", PRN, "/usr/bin/python3", "-c", RESPONDER], stdout=subprocess.PIPE)
    try:
        resp.stdout.readline()
        time.sleep(2)
        asks = {"ptr-pdl.bin": ("_pdl-datastream._tcp.local.", 12), "ptr-ipp.bin": ("_ipp._tcp.local.", 12),
                "srv-pdl.bin": ("Kitchen Printer._pdl-datastream._tcp.local.", 33), "a-host.bin": ("kitchen-prn.local.", 1)}
        script = r'''
import socket, sys
name = sys.argv[1]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("10.77.0.10"))
s.settimeout(2)
s.sendto(bytes.fromhex(sys.argv[2]), ("224.0.0.251", 5353))
data, _ = s.recvfrom(9000)
open(name, "wb").write(data)
'''
        for fname, (name, qtype) in asks.items():
            sh("ip", "netns", "exec", ME, "/usr/bin/python3", "-c", script, os.path.join(OUT, fname),
               query(name, qtype).hex())
            print("captured", fname)
    finally:
        resp.terminate()
        resp.wait()
        for ns in (SW, PRN, ME):
            subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)


main()
