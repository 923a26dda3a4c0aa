#pragma once
// libnice's STUN agent (libnice-dev) as the peer of the STUN check benchmark: validates the
// message `rounds` times with a short-term password and returns how many passed.
int libnice_stun_validate(const unsigned char* bytes, unsigned length, const char* password, int rounds);
