"""The lab's certificate authority and the one server certificate of its hosts,
and its plan-signing key. Everything is made fresh for each lab run."""

import base64
import datetime
import ipaddress
import os

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID


def _write_private(path, data):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(data)


def make_pki(directory, host_names, ip_addresses=()):
    """Writes ca.pem, server.pem (leaf, then CA) and server.key into directory."""
    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Orvane lab CA")])
    ca_cert = (
        x509.CertificateBuilder()
        .subject_name(ca_name)
        .issuer_name(ca_name)
        .public_key(ca_key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(hours=1))
        .not_valid_after(now + datetime.timedelta(days=2))
        .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
        .add_extension(
            x509.KeyUsage(
                digital_signature=False, content_commitment=False, key_encipherment=False,
                data_encipherment=False, key_agreement=False, key_cert_sign=True, crl_sign=True,
                encipher_only=False, decipher_only=False,
            ),
            critical=True,
        )
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(ca_key.public_key()), critical=False)
        .sign(ca_key, hashes.SHA256())
    )

    leaf_key = ec.generate_private_key(ec.SECP256R1())
    names = [x509.DNSName(h) for h in host_names] + [x509.IPAddress(ipaddress.ip_address(a)) for a in ip_addresses]
    leaf_cert = (
        x509.CertificateBuilder()
        .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, host_names[0])]))
        .issuer_name(ca_name)
        .public_key(leaf_key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(hours=1))
        .not_valid_after(now + datetime.timedelta(days=1))
        .add_extension(x509.SubjectAlternativeName(names), critical=False)
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
        .add_extension(
            x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()), critical=False
        )
        .sign(ca_key, hashes.SHA256())
    )

    ca_pem = ca_cert.public_bytes(serialization.Encoding.PEM)
    with open(os.path.join(directory, "ca.pem"), "wb") as f:
        f.write(ca_pem)
    with open(os.path.join(directory, "server.pem"), "wb") as f:
        f.write(leaf_cert.public_bytes(serialization.Encoding.PEM) + ca_pem)
    _write_private(
        os.path.join(directory, "server.key"),
        leaf_key.private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()
        ),
    )
    return ca_pem


def make_signing_key(path):
    """A fresh Ed25519 plan-signing key (raw 32-byte seed, mode 0600); returns the
    public key in standard Base64 with padding, as the configuration carries it."""
    key = ed25519.Ed25519PrivateKey.generate()
    _write_private(
        path,
        key.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw, serialization.NoEncryption()),
    )
    public = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    return base64.b64encode(public).decode("ascii")


def load_signing_key(path):
    with open(path, "rb") as f:
        return ed25519.Ed25519PrivateKey.from_private_bytes(f.read())


OPENVPN_NAME = "vpn.orvane-lab.example"


def _static_key():
    hex_text = os.urandom(256).hex()
    return "\n".join(["-----BEGIN OpenVPN Static key V1-----"] + [hex_text[i:i + 32] for i in range(0, 512, 32)]
                     + ["-----END OpenVPN Static key V1-----"])


def make_openvpn_material():
    """The lab's OpenVPN PKI, as PEM texts: a CA, the server's certificate and
    key (CN and SAN the server name, server authentication: what
    verify-x509-name and remote-cert-tls check), a client certificate and key
    (client authentication), and the two control-channel keys."""
    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Orvane lab OpenVPN CA")])

    def issue(name, key, usage):
        builder = (x509.CertificateBuilder().subject_name(name).issuer_name(ca_name).public_key(key.public_key())
                   .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(hours=1))
                   .not_valid_after(now + datetime.timedelta(days=2)))
        if usage is None:
            return builder.add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True).sign(
                ca_key, hashes.SHA256())
        return (builder.add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
                .add_extension(x509.ExtendedKeyUsage([usage]), critical=False)
                .add_extension(x509.KeyUsage(digital_signature=True, content_commitment=False, key_encipherment=False,
                                             data_encipherment=False, key_agreement=True, key_cert_sign=False,
                                             crl_sign=False, encipher_only=False, decipher_only=False), critical=True)
                .add_extension(x509.SubjectAlternativeName([x509.DNSName(OPENVPN_NAME)]), critical=False)
                .sign(ca_key, hashes.SHA256()))

    def pem(cert):
        return cert.public_bytes(serialization.Encoding.PEM).decode().strip()

    def key_pem(key):
        return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                 serialization.NoEncryption()).decode().strip()

    server_key, client_key = ec.generate_private_key(ec.SECP256R1()), ec.generate_private_key(ec.SECP256R1())
    server = issue(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, OPENVPN_NAME)]), server_key,
                   ExtendedKeyUsageOID.SERVER_AUTH)
    client = issue(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "lab-client")]), client_key,
                   ExtendedKeyUsageOID.CLIENT_AUTH)
    return {"ca": pem(issue(ca_name, ca_key, None)), "server_cert": pem(server), "server_key": key_pem(server_key),
            "cert": pem(client), "key": key_pem(client_key), "tls_auth": _static_key(), "tls_crypt": _static_key(),
            "server_name": OPENVPN_NAME}
