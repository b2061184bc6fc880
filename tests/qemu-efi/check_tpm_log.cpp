// Checks the TPM event-log copy a test kernel reported (tpm_log lines)
// against what the stub measured and against the TPM itself:
//   - a crypto-agile (version 2) log that begins with the log header event and
//     whose entries add up to the reported size;
//   - one PCR 9 tagged event for the load options whose SHA-1 and SHA-256
//     digests are those of the UTF-16 options with their NUL, and, with
//     --initrd, one for the initrd file's bytes;
//   - PCR 9 replayed from the log's SHA-256 digests equals the value read
//     from the TPM (tpm_pcr9).
//   - with --final-tail PCR: final_events_preboot_size covers the log's
//     entries from the first one in PCR (a loader's, logged after it asked
//     for the log) to the end of the copy.
// usage: check_tpm_log LOG --options TEXT [--no-nul] [--initrd FILE]
//                      [--no-options] [--final-tail PCR]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/evp.h>

namespace {

// Rebuilds the binary event log from hex lines in a serial log, parses it into Event records, and
// checks those records against digests computed here with OpenSSL. Parsing fills the algorithm
// table from the header event first, because the later entries can't be split without its digest
// sizes. A missing or unparsable log ends the run at once; other mismatches go through fail(),
// whose shared counter decides the exit status at the end.
int failures;
void fail(const std::string &m)
{
	// Failures past the tenth are still counted but not printed.
	if (failures++ < 10)
		fprintf(stderr, "FAIL: %s\n", m.c_str());
}

using Bytes = std::vector<unsigned char>;

Bytes digest(const EVP_MD *md, const Bytes &data)
{
	// Sized for the largest digest OpenSSL can return, then cut to the length it reports.
	Bytes out(EVP_MAX_MD_SIZE);
	unsigned n = 0;
	EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
	out.resize(n);
	return out;
}

std::string hex(const Bytes &b)
{
	std::string s;
	char buf[3];
	for (unsigned char c : b) {
		snprintf(buf, sizeof buf, "%02x", c);
		s += buf;
	}
	return s;
}

Bytes unhex(const std::string &s)
{
	Bytes b;
	for (size_t i = 0; i + 1 < s.size(); i += 2)
		b.push_back((unsigned char)std::stoul(s.substr(i, 2), nullptr, 16));
	return b;
}

unsigned u32(const Bytes &b, size_t off)
{
	// The throw is caught around the parser in main, so a truncated log becomes a parse failure
	// instead of a read past the end.
	if (off + 4 > b.size())
		throw std::out_of_range("u32");
	// Little-endian. The top byte is cast before shifting because a value of 0x80 or more would
	// not fit a signed int.
	return b[off] | b[off + 1] << 8 | b[off + 2] << 16 | (unsigned)b[off + 3] << 24;
}
unsigned u16(const Bytes &b, size_t off)
{
	if (off + 2 > b.size())
		throw std::out_of_range("u16");
	return b[off] | b[off + 1] << 8;
}

struct Event {
	unsigned pcr, type;
	std::map<unsigned, Bytes> digests;
	Bytes data;
	// Size of the whole entry in the log, headers and digests included; the --final-tail sum needs
	// it.
	size_t bytes;
};

} // namespace

int main(int argc, char **argv)
{
	if (argc < 2)
		return 2;
	std::string options, initrd;
	bool want_options = true, nul = true;
	int final_tail = -1;
	for (int i = 2; i < argc; i++) {
		if (!strcmp(argv[i], "--options") && i + 1 < argc)
			options = argv[++i];
		else if (!strcmp(argv[i], "--initrd") && i + 1 < argc)
			initrd = argv[++i];
		else if (!strcmp(argv[i], "--no-options"))
			want_options = false;
		else if (!strcmp(argv[i], "--no-nul"))
			nul = false;
		else if (!strcmp(argv[i], "--final-tail") && i + 1 < argc)
			final_tail = atoi(argv[++i]);
		else
			return 2;
	}

	std::ifstream in(argv[1], std::ios::binary);
	std::string line, data_hex, pcr9;
	unsigned version = 0, size = 0, final = 0;
	bool have_log = false;
	std::regex head(R"(tk: tpm_log version=(\d+) size=0x([0-9a-f]+) final=0x([0-9a-f]+))");
	std::regex data_re(R"(tk: tpm_log_data ([0-9a-f]+))");
	std::regex pcr_re(R"(tk: tpm_pcr9 ([0-9a-f]{64}|none))");
	std::smatch m;
	while (std::getline(in, line)) {
		if (std::regex_search(line, m, head)) {
			have_log = true;
			version = std::stoul(m[1]);
			size = std::stoul(m[2], nullptr, 16);
			final = std::stoul(m[3], nullptr, 16);
		} else if (std::regex_search(line, m, data_re)) {
			// The dump may span several lines, which are joined in log order.
			data_hex += m[1];
		} else if (std::regex_search(line, m, pcr_re)) {
			pcr9 = m[1];
		}
	}
	if (!have_log) {
		fail("no tpm_log line: the stub installed no event-log table");
		return 1;
	}
	Bytes log = unhex(data_hex);
	if (version != 2)
		fail("log version " + std::to_string(version) + ", expected 2");
	if (log.size() != size)
		fail("reported " + std::to_string(size) + " bytes, dumped " + std::to_string(log.size()));

	std::vector<Event> events;
	std::map<unsigned, unsigned> algs;
	try {
		// Log header event, SHA-1 layout.
		if (u32(log, 0) != 0 || u32(log, 4) != 3 || memcmp(&log[32], "Spec ID Event03", 16))
			fail("the log does not begin with the log header event");
		// The header event has 32 bytes before its data: PCR, type, a 20-byte SHA-1 digest and the
		// data size at 28. Within the data, the algorithm count is at 24 and pairs of 16-bit id
		// and digest size follow from 28.
		unsigned esz = u32(log, 28), n = u32(log, 32 + 24);
		for (unsigned i = 0; i < n; i++)
			algs[u16(log, 32 + 28 + 4 * i)] = u16(log, 32 + 30 + 4 * i);
		size_t off = 32 + esz;
		while (off < log.size()) {
			Event e{ u32(log, off), u32(log, off + 4), {}, {}, 0 };
			unsigned count = u32(log, off + 8);
			size_t o = off + 12;
			for (unsigned i = 0; i < count; i++) {
				unsigned id = u16(log, o);
				// An entry stores an id but no digest length, so an id the header did not list
				// leaves no way to find the next field.
				if (!algs.count(id))
					throw std::out_of_range("unknown algorithm");
				e.digests[id] = Bytes(log.begin() + o + 2, log.begin() + o + 2 + algs[id]);
				o += 2 + algs[id];
			}
			unsigned es = u32(log, o);
			if (o + 4 + es > log.size())
				throw std::out_of_range("event data");
			e.data.assign(log.begin() + o + 4, log.begin() + o + 4 + es);
			// With SHA-1 and SHA-256 digests an entry takes 12 + 22 + 34 + 4 = 72 bytes plus its
			// data.
			e.bytes = o + 4 + es - off;
			events.push_back(e);
			off = o + 4 + es;
		}
	} catch (const std::exception &ex) {
		fail(std::string("event log does not parse: ") + ex.what());
		return 1;
	}
	// 11 is the TPM algorithm id of SHA-256, and 4, used below, that of SHA-1.
	if (!algs.count(11))
		fail("no SHA-256 bank in the log");

	// Builds the expected data of a tagged event: little-endian id, little-endian length, then the
	// text. The length counts the NUL, so "Ostri initrd" gives 13 and 21 bytes in all.
	auto tag = [](unsigned id, const char *text) {
		Bytes b(8);
		unsigned len = (unsigned)strlen(text) + 1;
		for (int i = 0; i < 4; i++) {
			b[i] = (unsigned char)(id >> (8 * i));
			b[4 + i] = (unsigned char)(len >> (8 * i));
		}
		b.insert(b.end(), text, text + len);
		return b;
	};
	// Events are matched by PCR, type and exact data, and the digests are compared only on a
	// match. With want false, a single match is a failure.
	auto check_tagged = [&](const char *what, const Bytes &event_data, const Bytes &measured, bool want) {
		int found = 0;
		for (const Event &e : events) {
			if (e.pcr != 9 || e.type != 6 || e.data != event_data)
				continue;
			found++;
			if (e.digests.count(11) && e.digests.at(11) != digest(EVP_sha256(), measured))
				fail(std::string(what) + ": SHA-256 digest " + hex(e.digests.at(11)) + " is not that of the data");
			if (e.digests.count(4) && e.digests.at(4) != digest(EVP_sha1(), measured))
				fail(std::string(what) + ": SHA-1 digest is not that of the data");
		}
		if (found != (want ? 1 : 0))
			fail(std::string(what) + ": " + std::to_string(found) + " tagged events in PCR 9");
	};

	Bytes opts;
	// Widens ASCII to UTF-16LE: "ab" becomes 61 00 62 00, and the NUL adds 00 00.
	for (unsigned char c : options) {
		opts.push_back(c);
		opts.push_back(0);
	}
	if (nul) {
		opts.push_back(0);
		opts.push_back(0);
	}
	check_tagged("load options", tag(0x8f3b22ed, "LOADED_IMAGE::LoadOptions"), opts, want_options);

	Bytes rd;
	if (!initrd.empty()) {
		std::ifstream f(initrd, std::ios::binary);
		rd.assign(std::istreambuf_iterator<char>(f), {});
	}
	check_tagged("initrd", tag(0x8f3b22ec, "Ostri initrd"), rd, !initrd.empty());

	// Replays the extends in log order from a zeroed register: new value = SHA-256(old value,
	// event digest). Order matters, as each result feeds the next.
	Bytes pcr(32, 0);
	for (const Event &e : events) {
		if (e.pcr != 9 || !e.digests.count(11))
			continue;
		Bytes cat = pcr;
		cat.insert(cat.end(), e.digests.at(11).begin(), e.digests.at(11).end());
		pcr = digest(EVP_sha256(), cat);
	}
	if (final_tail >= 0) {
		size_t tail = 0;
		bool in_tail = false;
		for (const Event &e : events) {
			// Once set, in_tail stays set, so later events count whatever their PCR. Entries of
			// 100, 200 and 300 bytes with the second one first in that PCR give a tail of 500.
			in_tail = in_tail || e.pcr == (unsigned)final_tail;
			if (in_tail)
				tail += e.bytes;
		}
		if (!in_tail)
			fail("no event in PCR " + std::to_string(final_tail));
		else if (tail != final)
			fail("final_events_preboot_size " + std::to_string(final) + ", the log's tail from PCR " +
			     std::to_string(final_tail) + " has " + std::to_string(tail) + " bytes");
	} else if (final) {
		// Without --final-tail the reported size must be 0.
		fail("final_events_preboot_size " + std::to_string(final) + " without an earlier log request");
	}

	if (pcr9.empty() || pcr9 == "none")
		fail("PCR 9 not read from the TPM");
	else if (hex(pcr) != pcr9)
		fail("PCR 9 is " + pcr9 + ", the log replays to " + hex(pcr));

	if (failures)
		return 1;
	printf("event log: %zu events, PCR 9 %s\n", events.size(), pcr9.c_str());
	return 0;
}
