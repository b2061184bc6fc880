// Turns the opcode-map source (boot/cc/opcode-map.txt) into the decoder's
// constant attribute tables and the routine that points the index arrays at
// them.  The output holds no pointer initialisers: the boot stage is never
// relocated, so the index arrays are filled by code at run time.
//
// usage: gen-insn-tables <map source> <output .cpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Attribute bits, as the decoder reads them (boot/cc/include/boot/insn.h).
constexpr uint32_t ESC_SHIFT = 5, GRP_SHIFT = 7, IMM_SHIFT = 12;
constexpr uint32_t MODRM = 1u << 15, FORCE64 = 1u << 16, SCNDIMM = 1u << 17, MOFFSET = 1u << 18,
		   VARIANT = 1u << 19, VEXOK = 1u << 20, VEXONLY = 1u << 21, EVEXONLY = 1u << 22,
		   NOREX2 = 1u << 23, SCALABLE = 1u << 25;
constexpr uint32_t IMM_MASK = 7u << IMM_SHIFT, GRP_MASK = 31u << GRP_SHIFT, ESC_MASK = 3u << ESC_SHIFT;

struct Cell {
	uint32_t attr = 0;
	bool set = false;
	bool induces_variant = false; // prefix column that legacy code reaches
	std::string group;            // group name, resolved to an id later
};

// One opcode map: 4 prefix columns (none, 66, F3, F2) of 256 (or 8) cells.
struct Table {
	std::vector<Cell> col[4];
	bool used[4] = { false, false, false, false };
	explicit Table(size_t n = 256)
	{
		for (auto &c : col)
			c.resize(n);
	}
};

std::string src_name;
int line_no;

[[noreturn]] void fail(const std::string &msg)
{
	std::cerr << src_name << ":" << line_no << ": " << msg << "\n";
	std::exit(1);
}

int parse_hex(const std::string &s)
{
	char *end;
	long v = std::strtol(s.c_str(), &end, 16);
	if (s.empty() || *end)
		fail("bad number '" + s + "'");
	return (int)v;
}

int parse_pfx_column(const std::string &s)
{
	if (s == "66")
		return 1;
	if (s == "f3")
		return 2;
	if (s == "f2")
		return 3;
	fail("bad prefix column '" + s + "'");
}

int prefix_id(const std::string &s)
{
	static const char *names[] = { "", "66", "f3", "f2", "f0", "2e", "3e", "26", "64",
				       "65", "36", "67", "rex", "vex2", "vex3", "evex", "rex2" };
	for (int i = 1; i < 17; i++)
		if (s == names[i])
			return i;
	fail("bad prefix id '" + s + "'");
}

// Operand codes follow the manuals' notation: an upper-case addressing
// method followed by a lower-case operand type.  Register names are all
// upper case (or start with e/r) and set nothing.
void apply_operand(const std::string &op, uint32_t &attr, int &nimm)
{
	// clang-format off
	static const std::map<std::string, uint32_t> imms = {
		{"Ib", 1}, {"Jb", 1}, {"Iw", 2}, {"Id", 3}, {"Iq", 4}, {"Ap", 5},
		{"Iz", 6}, {"Jz", 6}, {"Iv", 7}, {"Ob", 8}, {"Ov", 8},
	};
	// clang-format on
	auto it = imms.find(op);
	if (it != imms.end()) {
		if (nimm == 0) {
			if (it->second == 8)
				attr |= MOFFSET;
			else
				attr |= it->second << IMM_SHIFT;
		} else if (nimm == 1 && op == "Ib") {
			attr |= SCNDIMM;
		} else {
			fail("unsupported immediate combination at '" + op + "'");
		}
		nimm++;
		return;
	}
	if (op == "M") { // memory operand of any size
		attr |= MODRM;
		return;
	}
	if (op.size() < 2 || op[0] < 'A' || op[0] > 'Z')
		return;
	bool typed = false;
	for (size_t i = 1; i < op.size(); i++)
		if (op[i] >= 'a' && op[i] <= 'z')
			typed = true;
	if (!typed)
		return; // register name
	switch (op[0]) {
	case 'C':
	case 'D':
	case 'E':
	case 'G':
	case 'K':
	case 'M':
	case 'N':
	case 'P':
	case 'Q':
	case 'R':
	case 'S':
	case 'T':
	case 'U':
	case 'V':
	case 'W':
		attr |= MODRM;
		break;
	case 'L': // register in imm8[7:4]
		if (nimm != 0)
			fail("is4 operand after an immediate");
		attr |= 1u << IMM_SHIFT;
		nimm++;
		break;
	case 'A':
	case 'B':
	case 'F':
	case 'H':
	case 'I':
	case 'J':
	case 'O':
	case 'X':
	case 'Y':
		break;
	default:
		fail("unknown operand code '" + op + "'");
	}
}

struct Parsed {
	uint32_t attr = 0;
	std::string group;
	bool vexpp = false;
};

Parsed parse_attrs(const std::vector<std::string> &toks, size_t from)
{
	Parsed p;
	int nimm = 0;
	for (size_t i = from; i < toks.size(); i++) {
		const std::string &t = toks[i];
		if (t.empty())
			continue;
		bool upper = false;
		for (char ch : t)
			if (ch >= 'A' && ch <= 'Z')
				upper = true;
		if (upper || t == "1" || t.find(',') != std::string::npos) {
			std::stringstream ss(t);
			std::string op;
			while (std::getline(ss, op, ','))
				apply_operand(op, p.attr, nimm);
		} else if (t == "d64" || t == "f64") {
			p.attr |= FORCE64;
		} else if (t == "vex" || t == "evex") {
			p.attr |= VEXOK;
		} else if (t == "vexonly") {
			p.attr |= VEXOK | VEXONLY;
		} else if (t == "evexonly") {
			p.attr |= VEXOK | VEXONLY | EVEXONLY;
		} else if (t == "vexgrp") {
			// VEX-only group opcode: its members say which are VEX-ok
			p.attr |= VEXONLY;
		} else if (t == "evexgrp") {
			p.attr |= VEXONLY | EVEXONLY;
		} else if (t == "norex2") {
			p.attr |= NOREX2;
		} else if (t == "scalable") {
			p.attr |= SCALABLE;
		} else if (t == "modrm") {
			p.attr |= MODRM;
		} else if (t == "vexpp") {
			p.vexpp = true;
		} else if (t == "i64" || t == "o64") {
			// documentation only: the decoder does not check the mode
		} else if (t.rfind("grp=", 0) == 0) {
			p.group = t.substr(4);
			p.attr |= MODRM;
		} else if (t.rfind("esc=", 0) == 0) {
			std::string e = t.substr(4);
			int id = e == "0f" ? 1 : e == "0f38" ? 2
					 : e == "0f3a"       ? 3
							     : 0;
			if (!id)
				fail("bad escape '" + e + "'");
			p.attr |= (uint32_t)id << ESC_SHIFT;
		} else if (t.rfind("pfx=", 0) == 0) {
			p.attr |= (uint32_t)prefix_id(t.substr(4));
		} else {
			fail("unknown word '" + t + "'");
		}
	}
	return p;
}

void merge(Cell &c, const Parsed &p, bool column)
{
	if (c.set) {
		if ((c.attr & IMM_MASK) && (p.attr & IMM_MASK) && (c.attr & IMM_MASK) != (p.attr & IMM_MASK))
			fail("conflicting immediates in one cell");
		if (!c.group.empty() && !p.group.empty() && c.group != p.group)
			fail("conflicting groups in one cell");
	}
	c.set = true;
	c.attr |= p.attr;
	if (!p.group.empty())
		c.group = p.group;
	if (column && !p.vexpp)
		c.induces_variant = true;
}

std::vector<std::string> split_ws(const std::string &line)
{
	std::vector<std::string> t;
	std::stringstream ss(line);
	std::string w;
	while (ss >> w)
		t.push_back(w);
	return t;
}

// The prefix column of a cell becomes reachable from legacy code through the
// variant bit of its no-prefix cell.
void resolve_variants(Table &t)
{
	for (size_t i = 0; i < t.col[0].size(); i++) {
		bool v = false;
		for (int p = 1; p < 4; p++)
			if (t.col[p][i].set && t.col[p][i].induces_variant)
				v = true;
		if (v) {
			t.col[0][i].attr |= VARIANT;
			t.col[0][i].set = true;
			t.used[0] = true;
		}
	}
}

void emit_words(std::ostream &o, const std::vector<Cell> &cells)
{
	for (size_t i = 0; i < cells.size(); i++) {
		if (i % 8 == 0)
			o << "\t";
		char buf[16];
		std::snprintf(buf, sizeof(buf), "0x%08x,", cells[i].attr);
		o << buf << ((i % 8 == 7) ? "\n" : " ");
	}
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 3) {
		std::cerr << "usage: gen-insn-tables <map> <out.cpp>\n";
		return 2;
	}
	src_name = argv[1];
	std::ifstream in(argv[1]);
	if (!in)
		fail("cannot open");

	// Map names: one-byte map, the three escape maps (also VEX/EVEX maps
	// 1-3) and the VEX/EVEX-only maps 4-7.
	const std::vector<std::string> map_names = { "one", "0f", "0f38", "0f3a", "map4", "map5", "map6", "map7" };
	std::map<std::string, Table> maps;
	for (auto &n : map_names)
		maps.emplace(n, Table(256));
	std::map<std::string, Table> groups;
	std::vector<std::string> group_order;

	Table *cur = nullptr;
	bool in_group = false;
	bool one_byte = false;
	std::string line;
	while (std::getline(in, line)) {
		line_no++;
		auto hash = line.find('#');
		if (hash != std::string::npos)
			line.erase(hash);
		auto toks = split_ws(line);
		if (toks.empty())
			continue;
		if (toks[0] == "map") {
			if (toks.size() != 2 || !maps.count(toks[1]))
				fail("bad map line");
			cur = &maps[toks[1]];
			in_group = false;
			one_byte = toks[1] == "one";
			continue;
		}
		if (toks[0] == "group") {
			if (toks.size() != 2)
				fail("bad group line");
			if (groups.count(toks[1]))
				fail("group defined twice");
			groups.emplace(toks[1], Table(8));
			group_order.push_back(toks[1]);
			cur = &groups[toks[1]];
			in_group = true;
			one_byte = false;
			continue;
		}
		if (!cur)
			fail("entry outside a map");
		std::string cell_ref = toks[0];
		int col = 0;
		auto dot = cell_ref.find('.');
		if (dot != std::string::npos) {
			col = parse_pfx_column(cell_ref.substr(dot + 1));
			cell_ref.erase(dot);
			if (one_byte)
				fail("the one-byte map has no prefix columns");
		}
		if (in_group) {
			if (cell_ref.empty() || cell_ref[0] != '/')
				fail("group entry must start with /reg");
			cell_ref.erase(0, 1);
		}
		int lo, hi;
		auto dash = cell_ref.find('-');
		if (dash != std::string::npos) {
			lo = parse_hex(cell_ref.substr(0, dash));
			hi = parse_hex(cell_ref.substr(dash + 1));
		} else {
			lo = hi = parse_hex(cell_ref);
		}
		int limit = in_group ? 7 : 255;
		if (lo < 0 || hi > limit || lo > hi)
			fail("bad opcode range");
		if (toks.size() < 2)
			fail("missing mnemonic");
		Parsed p = parse_attrs(toks, 2);
		if (in_group && (!p.group.empty() || (p.attr & ESC_MASK)))
			fail("group members cannot escape or nest");
		if (in_group)
			p.attr &= ~MODRM; // the group opcode has it already
		for (int op = lo; op <= hi; op++)
			merge(cur->col[col][op], p, col != 0);
		cur->used[col] = true;
	}

	for (auto &[n, t] : maps)
		resolve_variants(t);
	for (auto &[n, t] : groups) {
		resolve_variants(t);
		// Members that all share the group opcode's attribute need no table.
		bool all_zero = true;
		for (auto &c : t.col)
			for (auto &cell : c)
				if (cell.attr)
					all_zero = false;
		if (all_zero)
			for (auto &u : t.used)
				u = false;
	}

	// Group ids: identical group tables share one id.
	std::vector<std::string> id_owner = { "" };
	std::map<std::string, int> group_id;
	auto same = [](const Table &a, const Table &b) {
		for (int p = 0; p < 4; p++) {
			if (a.used[p] != b.used[p])
				return false;
			for (int r = 0; r < 8; r++)
				if (a.col[p][r].attr != b.col[p][r].attr)
					return false;
		}
		return true;
	};
	std::map<std::string, bool> referenced;
	for (auto &[n, t] : maps)
		for (auto &c : t.col)
			for (auto &cell : c)
				if (!cell.group.empty())
					referenced[cell.group] = true;
	for (auto &g : group_order) {
		if (!referenced[g]) {
			line_no = 0;
			fail("group " + g + " is never used");
		}
		int id = 0;
		for (size_t i = 1; i < id_owner.size(); i++)
			if (same(groups[id_owner[i]], groups[g]))
				id = (int)i;
		if (!id) {
			id_owner.push_back(g);
			id = (int)id_owner.size() - 1;
		}
		if (id > 31) {
			line_no = 0;
			fail("more than 31 distinct groups");
		}
		group_id[g] = id;
	}
	for (auto &[n, t] : maps) {
		for (auto &c : t.col) {
			for (auto &cell : c) {
				if (cell.group.empty())
					continue;
				if (!group_id.count(cell.group)) {
					line_no = 0;
					fail("unknown group " + cell.group);
				}
				cell.attr |= (uint32_t)group_id[cell.group] << GRP_SHIFT;
			}
		}
	}

	// Sanity checks the decoder relies on.
	for (auto &[n, t] : maps) {
		for (int p = 0; p < 4; p++) {
			for (int i = 0; i < 256; i++) {
				uint32_t a = t.col[p][i].attr;
				uint32_t esc = (a & ESC_MASK) >> ESC_SHIFT;
				bool esc_ok = (n == "one" && esc <= 1) || (n == "0f" && (esc == 0 || esc >= 2)) || esc == 0;
				line_no = 0;
				if (!esc_ok)
					fail("escape id not allowed in map " + n);
				if ((a & (VEXONLY | EVEXONLY)) && !(a & (VEXOK | GRP_MASK)))
					fail("VEX-only without VEX-ok");
				if (n == "0f" && p && esc)
					fail("escape in a prefix column");
			}
		}
	}

	std::ofstream o(argv[2]);
	o << "// Generated by gen-insn-tables from "
	  << "opcode-map.txt"
	  << "; do not edit.\n"
	  << "#include \"boot/insn.h\"\n\n";
	o << "extern \"C\" const insn_attr_t opcode_attr_primary[256] = {\n";
	emit_words(o, maps["one"].col[0]);
	o << "};\n\n";

	// Every escape/VEX map column that has entries becomes one table.
	struct Slot {
		std::string map;
		int col;
	};
	std::vector<Slot> slots;
	for (auto &n : map_names) {
		if (n == "one")
			continue;
		Table &t = maps[n];
		bool any = t.used[0] || t.used[1] || t.used[2] || t.used[3];
		if (n == "0f")
			any = true;
		if (any)
			t.used[0] = true; // the no-prefix table anchors every look-up
		for (int p = 0; p < 4; p++)
			if (t.used[p])
				slots.push_back({ n, p });
	}
	o << "static const insn_attr_t opcode_attr_tables[" << slots.size() << "][256] = {\n";
	for (auto &s : slots) {
		o << "\t{ // " << s.map << " " << (s.col == 0 ? "none" : s.col == 1 ? "66"
								 : s.col == 2       ? "f3"
										    : "f2")
		  << "\n";
		emit_words(o, maps[s.map].col[s.col]);
		o << "\t},\n";
	}
	o << "};\n\n";

	std::vector<std::pair<int, int>> gslots; // (group id, column)
	for (size_t id = 1; id < id_owner.size(); id++) {
		Table &g = groups[id_owner[id]];
		bool any = g.used[0] || g.used[1] || g.used[2] || g.used[3];
		if (any)
			g.used[0] = true;
		for (int p = 0; p < 4; p++)
			if (g.used[p])
				gslots.push_back({ (int)id, p });
	}
	o << "static const insn_attr_t opcode_attr_groups[" << (gslots.empty() ? 1 : gslots.size()) << "][8] = {\n";
	for (auto &[id, p] : gslots) {
		o << "\t{ // group " << id << " (" << id_owner[id] << ") column " << p << "\n";
		emit_words(o, groups[id_owner[id]].col[p]);
		o << "\t},\n";
	}
	o << "};\n\n";

	o << "extern \"C\" void inat_init_tables(void)\n{\n";
	for (size_t i = 0; i < slots.size(); i++) {
		auto &s = slots[i];
		int m = 0;
		for (size_t k = 0; k < map_names.size(); k++)
			if (map_names[k] == s.map)
				m = (int)k;
		if (m <= 3)
			o << "\topcode_attr_escape_index[" << m << "][" << s.col << "] = opcode_attr_tables[" << i
			  << "];\n";
		o << "\topcode_attr_avx_index[" << m << "][" << s.col << "] = opcode_attr_tables[" << i << "];\n";
	}
	for (size_t i = 0; i < gslots.size(); i++)
		o << "\topcode_attr_group_index[" << gslots[i].first << "][" << gslots[i].second
		  << "] = opcode_attr_groups[" << i << "];\n";
	o << "}\n";
	return o ? 0 : 1;
}
