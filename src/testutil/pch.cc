// Anchor of the shared precompiled test header.
