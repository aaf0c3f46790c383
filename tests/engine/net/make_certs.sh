#!/bin/sh
# Makes the retriever tests' certificates in the folder given: a CA and a
# second, unrelated CA; server certificates for localhost and 127.0.0.1
# (good, wrong name, expired, not yet valid, from the other CA); a
# self-signed one; a client certificate.  Uses only the openssl command.
set -e
cd "$1"
cat > ca.cnf <<'CNF'
[ca]
default_ca = testca
[testca]
dir = .
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = anything
copy_extensions = copy
unique_subject = no
[anything]
commonName = supplied
CNF
: > index.txt
echo 1000 > serial
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
key ca.key
openssl req -x509 -new -key ca.key -subj "/CN=Test Root" -days 30 -out ca.pem \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
key other.key
openssl req -x509 -new -key other.key -subj "/CN=Other Root" -days 30 -out other.pem \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
# name CA CAKEY SAN [startdate enddate]
leaf() {
  key "$1.key"
  openssl req -new -key "$1.key" -subj "/CN=$1" -addext "subjectAltName=$4" -out "$1.csr"
  if [ -n "$5" ]; then
    dates="-startdate $5 -enddate $6"
  else
    dates="-days 30"
  fi
  openssl ca -batch -config ca.cnf -cert "$2" -keyfile "$3" -in "$1.csr" -out "$1.pem" -notext $dates >/dev/null 2>&1
}
leaf server ca.pem ca.key "DNS:localhost,IP:127.0.0.1"
leaf wrongname ca.pem ca.key "DNS:elsewhere.example"
leaf expired ca.pem ca.key "DNS:localhost,IP:127.0.0.1" 20200101000000Z 20200201000000Z
leaf notyet ca.pem ca.key "DNS:localhost,IP:127.0.0.1" 20400101000000Z 20400201000000Z
leaf foreign other.pem other.key "DNS:localhost,IP:127.0.0.1"
leaf client ca.pem ca.key "DNS:client"
key selfsigned.key
openssl req -x509 -new -key selfsigned.key -subj "/CN=localhost" -days 30 -out selfsigned.pem \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1"
key selfwrong.key
openssl req -x509 -new -key selfwrong.key -subj "/CN=elsewhere.example" -days 30 -out selfwrong.pem \
  -addext "subjectAltName=DNS:elsewhere.example"
cat server.pem ca.pem > withroot.pem
