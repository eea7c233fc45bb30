#!/bin/sh
# Makes a throwaway certificate authority and the server certificates of the HTTPS
# end-to-end tests (and of the TLS benchmark) in DIR, with openssl:
#
#   tools/e2e/https_certs.sh DIR
#
#   ca.pem, ca.der        the test authority "Palvex test CA" (valid 2 days); only the
#                         test's own Wine prefix is told to trust it
#   ca.crl                its certificate revocation list (DER, empty, valid 2 days)
#   good.pem/.key         DNS:localhost, signed by the authority, valid now
#   wrong_host.pem/.key   DNS:www.example.com, signed by the authority, valid now
#   expired.pem/.key      DNS:localhost, signed by the authority, expired in 2020
#   untrusted.pem/.key    DNS:localhost, self-signed (nothing trusts it)
#
# The keys are made fresh on every call and never leave DIR.
#
# Every certificate the authority issues names ca.crl as its CRL distribution point
# (a file:// URL to DIR/ca.crl, which Wine reads from drive Z:). Wine's WinINet checks
# revocation strictly: a certificate from a private authority without a distribution
# point (or OCSP) that answers is refused with 12057 (ERROR_INTERNET_SEC_CERT_REV_FAILED).
set -eu
mkdir -p "$1"
dir=$(cd "$1" && pwd)
cd "$dir"
subject="/O=Palvex tests/CN=Palvex test CA"

key() { openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1" 2>/dev/null; }

key ca.key
openssl req -x509 -new -key ca.key -out ca.pem -days 2 -subj "$subject" -sha256 \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl x509 -in ca.pem -outform DER -out ca.der

# openssl ca signs with explicit start and end dates (the expired certificate needs them).
mkdir -p ca.db
: >ca.db/index.txt
echo 1000 >ca.db/serial
cat >ca.cnf <<CNF
[ ca ]
default_ca = test
[ test ]
dir = ca.db
database = ca.db/index.txt
new_certs_dir = ca.db
serial = ca.db/serial
default_md = sha256
policy = any
unique_subject = no
copy_extensions = none
default_crl_days = 2
[ any ]
commonName = supplied
CNF

leaf() {  # leaf NAME DNS START END
  name=$1
  key "$name.key"
  openssl req -new -key "$name.key" -out "$name.csr" -subj "/CN=$2" 2>/dev/null
  printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:%s\ncrlDistributionPoints=URI:file://%s/ca.crl\n' \
    "$2" "$dir" >"$name.ext"
  openssl ca -batch -notext -config ca.cnf -cert ca.pem -keyfile ca.key -in "$name.csr" -out "$name.pem" \
    -startdate "$3" -enddate "$4" -extfile "$name.ext" >"$name.log" 2>&1 || { cat "$name.log" >&2; exit 1; }
}
now=$(date -u +%s)
stamp() { date -u -d "@$1" +%Y%m%d%H%M%SZ; }
leaf good localhost "$(stamp $((now - 3600)))" "$(stamp $((now + 86400)))"
leaf wrong_host www.example.com "$(stamp $((now - 3600)))" "$(stamp $((now + 86400)))"
leaf expired localhost 20200101000000Z 20200201000000Z
openssl ca -gencrl -config ca.cnf -cert ca.pem -keyfile ca.key -out ca.crl.pem >ca.crl.log 2>&1 ||
  { cat ca.crl.log >&2; exit 1; }
openssl crl -in ca.crl.pem -outform DER -out ca.crl

key untrusted.key
openssl req -x509 -new -key untrusted.key -out untrusted.pem -days 2 -subj "/CN=localhost" -sha256 \
  -addext "subjectAltName=DNS:localhost" -addext "basicConstraints=critical,CA:FALSE" \
  -addext "extendedKeyUsage=serverAuth" 2>/dev/null
