# Build constants: the values this build of the helper trusts. Each is a
# cache option so a build for another service passes its own with -D.
set(KA_CONSTANT_DEFINITIONS "")
