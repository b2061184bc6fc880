// String helpers of the setup (its own copies; memcpy/memset are in copy.S).
#include "boot.h"

extern "C" {

// Compares, measures and parses null-terminated strings without keeping any state. simple_strtoull
// asks simple_guess_base for the base when given 0, and uses isxdigit to find where the digits may
// end.
int strcmp(const char *a, const char *b)
{
	const unsigned char *s1 = (const unsigned char *)a;
	const unsigned char *s2 = (const unsigned char *)b;
	int delta;

	while (*s1 || *s2) {
		delta = *s1 - *s2;
		if (delta)
			return delta;
		s1++;
		s2++;
	}
	return 0;
}

int strncmp(const char *cs, const char *ct, size_t count)
{
	while (count) {
		unsigned char c1 = *cs++, c2 = *ct++;
		if (c1 != c2)
			return c1 < c2 ? -1 : 1;
		if (!c1)
			break;
		count--;
	}
	return 0;
}

size_t strnlen(const char *s, size_t maxlen)
{
	const char *es = s;

	while (maxlen && *es) {
		es++;
		maxlen--;
	}
	return (size_t)(es - s);
}

size_t strlen(const char *s)
{
	const char *sc = s;

	while (*sc)
		sc++;
	return (size_t)(sc - s);
}

int isxdigit(int c)
{
	return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The prefix counts as hex only with a hex digit behind it: "0x3f8" gives 16, while "0xg" gives 8
// and then parses as 0, stopping on the 'x'.
static unsigned int simple_guess_base(const char *cp)
{
	if (cp[0] == '0') {
		if ((cp[1] | 0x20) == 'x' && isxdigit(cp[2]))
			return 16;
		return 8;
	}
	return 10;
}

u64 simple_strtoull(const char *cp, char **endp, unsigned int base)
{
	u64 result = 0;

	if (!base)
		base = simple_guess_base(cp);
	if (base == 16 && cp[0] == '0' && (cp[1] | 0x20) == 'x')
		cp += 2;

	while (isxdigit(*cp)) {
		unsigned int value;

		value = setup_isdigit(*cp) ? *cp - '0' : (*cp | 0x20) - 'a' + 10;
		// A digit too large for the base ends the number: "19" in base 8 yields 1, with endp on
		// the '9'.
		if (value >= base)
			break;
		/* Multiplication only: no 64-bit division in the setup. */
		result = result * base + value;
		cp++;
	}
	if (endp)
		*endp = (char *)cp;
	return result;
}

} /* extern "C" */
