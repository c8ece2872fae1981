#!/bin/sh
# Makes the local service's certificates in folder $1: a test certificate
# authority (ca.pem) and a server certificate for "localhost" it signed
# (server.pem, server.key), and a second server certificate for "localhost"
# signed by an authority nobody trusts (stray.pem, stray.key).
set -eu
cd "$1"
ec="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
printf 'subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > server.ext
for ca in ca strayca; do
  openssl req -x509 $ec -keyout $ca.key -out $ca.pem -days 2 -subj "/CN=Kivo test $ca" 2>/dev/null
done
for pair in server:ca stray:strayca; do
  name=${pair%%:*}; ca=${pair#*:}
  openssl req $ec -keyout $name.key -out $name.csr -subj "/CN=localhost" 2>/dev/null
  openssl x509 -req -in $name.csr -CA $ca.pem -CAkey $ca.key -CAcreateserial -out $name.pem -days 2 \
    -extfile server.ext 2>/dev/null
done
