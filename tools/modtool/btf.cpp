// Split type information continuing the host's.  The description file
// lists the module's own structures and functions:
//   struct <name> <size>
//     <member> <type> <bit offset> [<bit-field size>]
//   end
//   func <name> static|global <return type> [<param>:<type> ...]
// Types: void, bool, char, s8..s64, u8..u64, int, uint, long, ulong, then
// "struct:<name>", with "[N]" for arrays and "*" for pointers, e.g.
// "struct:net_device*", "u8[6]".  Structures not described here are
// forward declarations.
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "modtool.h"

namespace modtool {

namespace {

constexpr uint32_t kHostTypes = 132237;
constexpr uint32_t kHostStrings = 2422353;
enum {
	KIND_INT = 1,
	KIND_PTR = 2,
	KIND_ARRAY = 3,
	KIND_STRUCT = 4,
	KIND_FWD = 7,
	KIND_FUNC = 12,
	KIND_FUNC_PROTO = 13
};

struct Builder {
	std::vector<std::vector<uint32_t>> types; // id - kHostTypes - 1
	std::map<std::string, uint32_t> by_name;
	std::string strings = std::string(1, '\0');
	std::map<std::string, uint32_t> string_offsets;

	uint32_t str(const std::string &s)
	{
		if (s.empty()) return 0;
		auto it = string_offsets.find(s);
		if (it != string_offsets.end()) return it->second;
		uint32_t off = kHostStrings + uint32_t(strings.size());
		strings += s;
		strings.push_back('\0');
		string_offsets[s] = off;
		return off;
	}
	static uint32_t info(unsigned kind, unsigned vlen, bool kflag = false)
	{
		return (kflag ? 0x80000000u : 0) | (kind << 24) | vlen;
	}
	uint32_t add(std::vector<uint32_t> rec)
	{
		types.push_back(std::move(rec));
		return kHostTypes + uint32_t(types.size());
	}
	uint32_t int_type(const std::string &name, uint32_t size, uint32_t enc)
	{
		return add({ str(name), info(KIND_INT, 0), size, (enc << 24) | (size * 8) });
	}

	bool type(const std::string &ty, uint32_t &id, std::string &error)
	{
		auto it = by_name.find(ty);
		if (it != by_name.end()) {
			id = it->second;
			return true;
		}
		if (ty == "void") {
			id = 0;
			return true;
		}
		if (!ty.empty() && ty.back() == '*') {
			uint32_t target;
			if (!type(ty.substr(0, ty.size() - 1), target, error)) return false;
			id = add({ 0, info(KIND_PTR, 0), target });
		} else if (!ty.empty() && ty.back() == ']') {
			size_t lb = ty.rfind('[');
			if (lb == std::string::npos) return bad(ty, error);
			uint32_t elem, index;
			if (!type(ty.substr(0, lb), elem, error) || !type("uint", index, error)) return false;
			uint32_t n = uint32_t(std::stoul(ty.substr(lb + 1)));
			id = add({ 0, info(KIND_ARRAY, 0), 0, elem, index, n });
		} else if (ty.rfind("struct:", 0) == 0) {
			id = add({ str(ty.substr(7)), info(KIND_FWD, 0), 0 });
		} else {
			// clang-format off
			static const std::map<std::string, std::pair<uint32_t, uint32_t>> base = {
				{"bool", {1, 4}}, {"char", {1, 2}}, {"s8", {1, 1}}, {"u8", {1, 0}}, {"s16", {2, 1}},
				{"u16", {2, 0}}, {"s32", {4, 1}}, {"u32", {4, 0}}, {"s64", {8, 1}}, {"u64", {8, 0}},
				{"int", {4, 1}}, {"uint", {4, 0}}, {"long", {8, 1}}, {"ulong", {8, 0}}};
			static const std::map<std::string, std::string> cname = {
				{"uint", "unsigned int"}, {"long", "long"}, {"ulong", "long unsigned int"},
				{"s8", "signed char"}, {"u8", "unsigned char"}, {"s16", "short"},
				{"u16", "short unsigned int"}, {"s32", "int"}, {"u32", "unsigned int"},
				{"s64", "long long"}, {"u64", "long long unsigned int"}, {"bool", "_Bool"}};
			// clang-format on
			auto b = base.find(ty);
			if (b == base.end()) return bad(ty, error);
			auto c = cname.find(ty);
			id = int_type(c == cname.end() ? ty : c->second, b->second.first, b->second.second);
		}
		by_name[ty] = id;
		return true;
	}
	static bool bad(const std::string &ty, std::string &error)
	{
		error = "unknown type '" + ty + "'";
		return false;
	}
};

struct StructDesc {
	std::string name;
	uint32_t size;
	struct Member {
		std::string name, type;
		uint32_t bit_offset, bit_size;
	};
	std::vector<Member> members;
};

} // namespace

bool build_btf(const std::string &desc_path, std::vector<uint8_t> &out, std::string &error)
{
	std::ifstream in(desc_path);
	if (!in) {
		error = "cannot open " + desc_path;
		return false;
	}
	std::vector<StructDesc> structs;
	std::vector<std::vector<std::string>> funcs;
	std::string line;
	StructDesc *open = nullptr;
	while (std::getline(in, line)) {
		std::istringstream ls(line);
		std::vector<std::string> w;
		for (std::string t; ls >> t;) w.push_back(t);
		if (w.empty() || w[0][0] == '#') continue;
		if (open) {
			if (w[0] == "end") {
				open = nullptr;
			} else if (w.size() >= 3) {
				open->members.push_back({ w[0], w[1], uint32_t(std::stoul(w[2])),
							  w.size() > 3 ? uint32_t(std::stoul(w[3])) : 0 });
			} else {
				error = desc_path + ": bad member line: " + line;
				return false;
			}
		} else if (w[0] == "struct" && w.size() == 3) {
			structs.push_back({ w[1], uint32_t(std::stoul(w[2])), {} });
			open = &structs.back();
		} else if (w[0] == "func" && w.size() >= 4) {
			funcs.push_back(w);
		} else {
			error = desc_path + ": bad line: " + line;
			return false;
		}
	}

	Builder b;
	// Structures first, so members may refer to any of them.
	std::vector<uint32_t> struct_ids;
	for (auto &s : structs) {
		uint32_t id = b.add({});
		b.by_name["struct:" + s.name] = id;
		struct_ids.push_back(id);
	}
	for (size_t i = 0; i < structs.size(); i++) {
		auto &s = structs[i];
		bool bitfields = false;
		for (auto &m : s.members) bitfields |= m.bit_size != 0;
		std::vector<uint32_t> rec = { b.str(s.name), Builder::info(KIND_STRUCT, uint32_t(s.members.size()), bitfields),
					      s.size };
		for (auto &m : s.members) {
			uint32_t t;
			if (!b.type(m.type, t, error)) return false;
			rec.push_back(b.str(m.name));
			rec.push_back(t);
			rec.push_back(bitfields ? (m.bit_size << 24) | m.bit_offset : m.bit_offset);
		}
		b.types[struct_ids[i] - kHostTypes - 1] = rec;
	}
	for (auto &f : funcs) {
		uint32_t ret;
		if (!b.type(f[3], ret, error)) return false;
		std::vector<uint32_t> proto = { 0, Builder::info(KIND_FUNC_PROTO, uint32_t(f.size() - 4)), ret };
		for (size_t k = 4; k < f.size(); k++) {
			size_t colon = f[k].find(':');
			if (colon == std::string::npos) {
				error = desc_path + ": parameter without type: " + f[k];
				return false;
			}
			uint32_t t;
			if (!b.type(f[k].substr(colon + 1), t, error)) return false;
			proto.push_back(b.str(f[k].substr(0, colon)));
			proto.push_back(t);
		}
		uint32_t proto_id = b.add(proto);
		b.add({ b.str(f[1]), Builder::info(KIND_FUNC, f[2] == "global" ? 1 : 0), proto_id });
	}

	std::vector<uint8_t> type_bytes;
	for (auto &rec : b.types)
		for (uint32_t v : rec)
			for (int k = 0; k < 4; k++) type_bytes.push_back(uint8_t(v >> (8 * k)));
	auto put32 = [&](uint32_t v) {
		for (int k = 0; k < 4; k++) out.push_back(uint8_t(v >> (8 * k)));
	};
	out.clear();
	out.push_back(0x9f);
	out.push_back(0xeb);
	out.push_back(1); // version
	out.push_back(0); // flags
	put32(24);
	put32(0);
	put32(uint32_t(type_bytes.size()));
	put32(uint32_t(type_bytes.size()));
	put32(uint32_t(b.strings.size()));
	out.insert(out.end(), type_bytes.begin(), type_bytes.end());
	out.insert(out.end(), b.strings.begin(), b.strings.end());
	return true;
}

} // namespace modtool
