// Force-included into every boot-stage object: the image is linked at 0 and
// runs wherever it was loaded or copied to, so every reference to a symbol,
// also one only declared here, must be RIP-relative.  Without this, taking
// the address of an extern function goes through the GOT, which the static
// link resolves to its absolute link address.
#pragma once
#pragma GCC visibility push(hidden)
