#!/usr/bin/env bash
# Test certificates for the cloud OAuth client's tests, all with EC P-256 keys:
#   DIR/ca.pem, ca.key                  the test CA
#   DIR/server.pem, server.key          for localhost and 127.0.0.1, from the test CA
#   DIR/wrongname.pem, wrongname.key    for wrong.invalid only, from the test CA
#   DIR/other-ca.pem, other-ca.key      a second CA
#   DIR/other-server.pem, other-server.key  for localhost and 127.0.0.1, from the second CA
#   DIR/factory/Quenbox.crt             client certificate, CN "Quenbox SERIAL", from the test CA
#   DIR/factory/SERIAL.key              its key, encrypted PKCS#8 (AES-256) under PASSWORD
#   DIR/factory/SERIAL.pw               PASSWORD without a trailing newline
# Usage: make-test-certs.sh DIR SERIAL PASSWORD
set -euo pipefail
if [ $# -ne 3 ]; then
  echo "usage: $0 DIR SERIAL PASSWORD" >&2
  exit 2
fi
dir=$1 serial=$2 password=$3
mkdir -p "$dir/factory"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
log=$work/openssl.log

# A minimal configuration of our own, so the system's openssl.cnf plays no part.
cat >"$work/openssl.cnf" <<'EOF'
[req]
distinguished_name = dn
prompt = no
[dn]
[ca_ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[server_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1
authorityKeyIdentifier = keyid
[wrongname_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:wrong.invalid
authorityKeyIdentifier = keyid
[client_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = clientAuth
authorityKeyIdentifier = keyid
EOF
export OPENSSL_CONF=$work/openssl.cnf

run() {
  if ! "$@" >>"$log" 2>&1; then
    cat "$log" >&2
    echo "make-test-certs: failed: $*" >&2
    exit 1
  fi
}

new_key() {  # file [extra genpkey options]
  local out=$1
  shift
  run openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$out" "$@"
}

new_ca() {  # name cn
  new_key "$dir/$1.key"
  run openssl req -new -x509 -key "$dir/$1.key" -subj "/CN=$2" -days 3650 \
    -extensions ca_ext -out "$dir/$1.pem"
}

issue() {  # key out cn ca ext [key password options]
  local key=$1 out=$2 cn=$3 ca=$4 ext=$5
  shift 5
  run openssl req -new -key "$key" "$@" -subj "/CN=$cn" -out "$work/req.csr"
  run openssl x509 -req -in "$work/req.csr" -CA "$dir/$ca.pem" -CAkey "$dir/$ca.key" \
    -set_serial "0x$(openssl rand -hex 8)" -days 3650 -extfile "$OPENSSL_CONF" -extensions "$ext" -out "$out"
}

new_ca ca "HK Test CA"
new_key "$dir/server.key"
issue "$dir/server.key" "$dir/server.pem" localhost ca server_ext
new_key "$dir/wrongname.key"
issue "$dir/wrongname.key" "$dir/wrongname.pem" wrong.invalid ca wrongname_ext

new_ca other-ca "HK Other Test CA"
new_key "$dir/other-server.key"
issue "$dir/other-server.key" "$dir/other-server.pem" localhost other-ca server_ext

printf '%s' "$password" >"$dir/factory/$serial.pw"
new_key "$dir/factory/$serial.key" -aes256 -pass "file:$dir/factory/$serial.pw"
issue "$dir/factory/$serial.key" "$dir/factory/Quenbox.crt" "Quenbox $serial" ca client_ext \
  -passin "file:$dir/factory/$serial.pw"
