"""The lab's fixed addressing plan and its hosts.

Every address below lives only on the veth interfaces of the lab's own network
namespaces. They look public because the daemon accepts nothing else for the
service, its servers and the addresses the probe origins report.
"""

# Client namespace: a home network behind the "internet" namespace's router.
CLIENT_UPLINK = "eth0"
CLIENT_ADDRESS = "192.168.77.2"
CLIENT_PREFIX = 24
GATEWAY = "192.168.77.1"
GATEWAY_ALTERNATE = "192.168.77.254"  # the "gateway changes" switch moves the default route here
# Hosts of the home network, on the router's side of the link: a printer on the
# client's /24, and a private address the router reaches that is not on-link.
LAN_PRINTER = "192.168.77.50"
LAN_PRINTER_PORT = 9100
PRIVATE_OFF_LINK = "10.20.30.40"
# The home network's IPv6 unique-local prefix, where a scenario gives the link one.
LAN_V6_PREFIX = 64
CLIENT_LAN_V6 = "fd77::2"
LAN_PRINTER_V6 = "fd77::50"
# What the router's own resolver answers for every name (orvlab/lanhosts.py).
LAN_ROUTER_ANSWER = "192.168.77.99"

# Internet namespace: its side of the two links.
INET_CLIENT_SIDE = "ic0"
INET_VPN_SIDE = "iv0"

# VPN-server namespace.
VPN_UPLINK = "vx0"
VPN_TUN = "orvs0"
TUNNEL_NET = "172.29.253.0/30"  # the client core's orv0 side is 172.29.253.1

API_ADDRESS = "93.184.12.80"
DNS_ADDRESS = "1.1.1.1"
GOOGLE_ADDRESS = "142.250.74.99"

# Probe origins: (id, host name, address, offers a throughput download).
ORIGINS = [
    ("lab-origin-a", "probe-a.orvane-lab.example", "151.101.64.11", True),
    ("lab-origin-b", "probe-b.orvane-lab.example", "151.101.64.12", True),
    ("lab-origin-c", "probe-c.orvane-lab.example", "151.101.64.13", False),
]

# VPN servers: (server id, country, listen address, exit address). All listen on port 443.
SERVERS = [
    ("de-fra-01", "DE", "45.83.104.11", "91.132.60.21"),
    ("nl-ams-01", "NL", "45.83.104.12", "91.132.60.22"),
    ("se-sto-01", "SE", "45.83.104.13", "91.132.60.23"),
]
SERVER_PORT = 443
SERVER_NET = "45.83.104.0/24"
EXIT_NET = "91.132.60.0/24"

INET_ADDRESSES = [API_ADDRESS, DNS_ADDRESS, GOOGLE_ADDRESS] + [o[2] for o in ORIGINS]


def server_by_id(server_id):
    for s in SERVERS:
        if s[0] == server_id:
            return s
    return None


def server_by_exit(address):
    for s in SERVERS:
        if s[3] == address:
            return s
    return None


def host_table(api_host, google_host, doh_host):
    """Every lab host name and the address the lab's DNS answers for it."""
    table = {api_host: API_ADDRESS, google_host: GOOGLE_ADDRESS, doh_host: DNS_ADDRESS}
    for _, host, address, _ in ORIGINS:
        table[host] = address
    return table
