// A line of a firmware console log as text: terminal escape sequences and
// carriage returns removed.
#pragma once
#include <cctype>
#include <string>

static inline std::string clean(const std::string &l)
{
	std::string r;
	for (size_t i = 0; i < l.size(); i++) {
		if (l[i] == '\x1b') {
			while (i < l.size() && !isalpha((unsigned char)l[i]))
				i++;
			continue;
		}
		if (l[i] != '\r')
			r.push_back(l[i]);
	}
	return r;
}
