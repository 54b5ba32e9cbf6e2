package sa;

import java.util.ArrayDeque;
import java.util.ArrayList;
import java.util.Deque;
import java.util.List;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * The text the compiler sees for one request: the code before the cursor with a placeholder
 * name at the cursor, its open brackets closed, the rest of the file from the end of the member
 * being edited, and the bodies of every other member emptied, so that only the edited member is
 * attributed. Offsets of the code before the cursor are kept.
 */
final class Source {
  static final String MARK = "__vpCursor";

  /** The prepared text, or null when the cursor stands in a comment or a literal. */
  final String text;
  /** Where the placeholder begins in text. */
  final int mark;
  /** Whether the cursor follows a "." (after blanks). */
  final boolean afterDot;
  /** The package or import statement the cursor stands in, up to the cursor, or null. */
  final String header;
  /** Where the cursor stands: "top", "type" (a class body) or "code" (a member body). */
  final String place;

  private Source(String text, int mark, boolean afterDot, String header, String place) {
    this.text = text;
    this.mark = mark;
    this.afterDot = afterDot;
    this.header = header;
    this.place = place;
  }

  private static final class Open {
    final char c;
    final int at;
    final boolean typeBody;

    Open(char c, int at, boolean typeBody) {
      this.c = c;
      this.at = at;
      this.typeBody = typeBody;
    }
  }

  static Source of(String code, String later) {
    String stripped = strip(code);
    if (stripped == null) return null;
    Deque<Open> stack = new ArrayDeque<>();
    scan(stripped, stack);
    // The statement the cursor stands in, at the top level: a package or import line.
    String header = null;
    if (stack.isEmpty()) {
      int from = Math.max(stripped.lastIndexOf(';'), stripped.lastIndexOf('}')) + 1;
      String stmt = stripped.substring(from).trim();
      if (stmt.matches("(?s)(package|import)\\b.*")) header = stmt.replaceAll("\\s+", " ");
    }
    int end = stripped.length();
    while (end > 0 && Character.isWhitespace(stripped.charAt(end - 1))) end--;
    boolean afterDot = end > 0 && stripped.charAt(end - 1) == '.';

    StringBuilder b = new StringBuilder(code.length() + later.length() + 64);
    b.append(code);
    if (!stack.isEmpty() && needsLabel(stripped, stack.peek())) b.append(" default -> ");
    int mark = b.length();
    b.append(MARK);
    // A case label goes on with its rule: the parser places the label by it.
    if (!stack.isEmpty() && stack.peek().c == '{' && wordBefore(stripped, stripped.length()).equals("case")) {
      b.append(" -> {}");
    }
    List<Open> open = new ArrayList<>(stack);  // innermost first
    int typeAt = -1;
    for (int k = 0; k < open.size(); k++) {
      if (open.get(k).typeBody) {
        typeAt = k;
        break;
      }
    }
    String place = typeAt < 0 ? "top" : typeAt == 0 ? "type" : "code";
    if (typeAt > 0 && open.get(typeAt - 1).c != '{') place = "type";
    for (int k = 0; k < (typeAt < 0 ? open.size() : typeAt); k++) {
      char c = open.get(k).c;
      int at = open.get(k).at;
      if (c == '(') {
        b.append(')');
        // These statements go on with a block, which the compiler's error recovery needs.
        String word = wordBefore(stripped, at);
        if (word.equals("switch") || word.equals("synchronized") || word.equals("catch")) b.append(" {}");
      } else if (c == '[') {
        b.append(']');
      } else {
        // A block ends its statement; an array or annotation initializer does not.
        char last = lastCode(b);
        if (last != ';' && last != '}' && last != '{' && !initializer(stripped, at)) b.append(';');
        b.append('}');
        // A try block is followed by a catch or finally.
        if (opensTry(stripped, at)) b.append(" finally {}");
      }
    }
    char last = lastCode(b);
    if (last != ';' && last != '}' && !(typeAt < 0 && last == ')')) b.append(';');
    // The rest of the file, from the line after the cursor's line.
    int nl = later.indexOf('\n');
    String rest = nl < 0 ? "" : later.substring(nl);
    if (typeAt >= 0) {
      // The rest goes on after the member being edited, or, with the cursor in a class body (maybe
      // in a member's header), after a member whose declaration goes on below the cursor's line,
      // so that its statements do not stand in the class body.
      int after = memberEnd(rest, memberIndent(stripped, open.get(typeAt).at));
      if (after < 0) {
        rest = "";
        for (int k = typeAt; k < open.size(); k++) {
          if (open.get(k).typeBody) rest += "\n}";
        }
      } else {
        rest = rest.substring(after);
      }
    }
    b.append(rest);
    String text = blankOtherMembers(b.toString(), mark);
    return new Source(text, mark, afterDot, header, place);
  }

  /** Whether the "{" at `at` opens an array or annotation initializer: it follows "=", "(", "," or "]". */
  private static boolean initializer(String s, int at) {
    int k = at - 1;
    while (k >= 0 && Character.isWhitespace(s.charAt(k))) k--;
    return k >= 0 && "=(,]{".indexOf(s.charAt(k)) >= 0;
  }

  private static final Pattern RULE = Pattern.compile("\\b(case|default)\\b[^;:{}]*->");

  /**
   * Whether a statement at the end of `s`, in the block `inner`, needs a case label: in a switch
   * body before its first case, or after a complete rule of a body of rules ("case X -> ...;").
   * Only a labelled statement stands there.
   */
  private static boolean needsLabel(String s, Open inner) {
    if (inner.c != '{' || inner.typeBody) return false;
    int paren = parenBefore(s, inner.at);
    if (paren < 0 || !wordBefore(s, paren).equals("switch")) return false;
    String body = s.substring(inner.at + 1).trim();
    if (body.isEmpty()) return true;
    char last = body.charAt(body.length() - 1);
    return (last == ';' || last == '}') && RULE.matcher(body).find();
  }

  /** The word (identifier or keyword) that ends right before `at`, after blanks; "" when none. */
  private static String wordBefore(String s, int at) {
    int e = at;
    while (e > 0 && Character.isWhitespace(s.charAt(e - 1))) e--;
    int k = e;
    while (k > 0 && identPart(s.charAt(k - 1))) k--;
    return s.substring(k, e);
  }

  /** Whether the "{" at `at` opens the block of a try statement: after "try" or "try (...)". */
  private static boolean opensTry(String s, int at) {
    int paren = parenBefore(s, at);
    return wordBefore(s, paren < 0 ? at : paren).equals("try");
  }

  /** Where the "(" is whose ")" stands right before `at` (after blanks); -1 when none does. */
  private static int parenBefore(String s, int at) {
    int k = at;
    while (k > 0 && Character.isWhitespace(s.charAt(k - 1))) k--;
    if (k == 0 || s.charAt(k - 1) != ')') return -1;
    int depth = 0;
    for (k = k - 1; k >= 0; k--) {
      char c = s.charAt(k);
      if (c == ')') depth++;
      else if (c == '(' && --depth == 0) return k;
    }
    return -1;
  }

  private static char lastCode(StringBuilder b) {
    for (int k = b.length() - 1; k >= 0; k--) {
      if (!Character.isWhitespace(b.charAt(k))) return b.charAt(k);
    }
    return 0;
  }

  /** The column of the first thing in the type body opened at `brace`. */
  private static int memberIndent(String s, int brace) {
    int k = brace + 1;
    while (k < s.length() && Character.isWhitespace(s.charAt(k))) k++;
    int lineStart = s.lastIndexOf('\n', k - 1) + 1;
    int braceLine = s.lastIndexOf('\n', brace) + 1;
    if (lineStart <= brace) return indentOf(s, braceLine) + 1;
    return k - lineStart;
  }

  private static int indentOf(String s, int lineStart) {
    int k = lineStart;
    while (k < s.length() && (s.charAt(k) == ' ' || s.charAt(k) == '\t')) k++;
    return k - lineStart;
  }

  /**
   * Where the rest of the file continues after the member being edited: after the line that
   * closes it ("}" at the member's column), or at a line that starts a new member or closes the
   * class (the member ended on the cursor's line). -1 when neither comes.
   */
  private static int memberEnd(String rest, int indent) {
    String stripped = strip(rest + "\n");
    if (stripped == null) stripped = rest;
    int k = 0;
    while (k < stripped.length() && k < rest.length()) {
      int eol = stripped.indexOf('\n', k);
      if (eol < 0) eol = stripped.length();
      int col = indentOf(stripped, k);
      int first = k + col;
      if (first < eol) {
        char c = stripped.charAt(first);
        if (c == '}' && col == indent) return Math.min(eol, rest.length());
        if (col < indent) return k;
        if (col == indent && c != ')' && c != '.') return k;
      }
      k = eol + 1;
    }
    return -1;
  }

  private static boolean identPart(char c) {
    return Character.isJavaIdentifierPart(c);
  }

  /** Whether the "{" at `at` opens a type body; `from` is where its declaration may begin. */
  private static boolean opensType(String s, int from, int at, int[] parenOpen) {
    // A class, interface, enum or record declaration ("Foo.class" is no declaration).
    int k = from;
    while (k < at) {
      char c = s.charAt(k);
      if (!Character.isJavaIdentifierStart(c)) {
        k++;
        continue;
      }
      int e = k;
      while (e < at && identPart(s.charAt(e))) e++;
      int before = k - 1;
      while (before >= from && Character.isWhitespace(s.charAt(before))) before--;
      boolean dotted = before >= from && s.charAt(before) == '.';
      if (!dotted && (k == 0 || !identPart(s.charAt(k - 1)))) {
        String w = s.substring(k, e);
        if (w.equals("class") || w.equals("interface") || w.equals("enum")) return true;
        if (w.equals("record")) {
          int j = e;
          while (j < at && Character.isWhitespace(s.charAt(j))) j++;
          int n = j;
          while (n < at && identPart(s.charAt(n))) n++;
          while (n < at && Character.isWhitespace(s.charAt(n))) n++;
          if (n > j && n < at && (s.charAt(n) == '(' || s.charAt(n) == '<')) return true;
        }
      }
      k = e;
    }
    // An anonymous class: "new Name<...>(...) {".
    k = at - 1;
    while (k >= 0 && Character.isWhitespace(s.charAt(k))) k--;
    if (k < 0 || s.charAt(k) != ')' || parenOpen[0] < 0 || parenOpen[1] != k) return false;
    int p = parenOpen[0] - 1;
    int limit = Math.max(0, parenOpen[0] - 300);
    while (p >= limit && Character.isWhitespace(s.charAt(p))) p--;
    if (p >= limit && s.charAt(p) == '>') {
      int depth = 0;
      for (; p >= limit; p--) {
        char c = s.charAt(p);
        if (c == '>') depth++;
        else if (c == '<' && --depth == 0) break;
        else if (c == ';' || c == '{' || c == '}') return false;
      }
      p--;
    }
    // The (qualified) type name, then "new".
    boolean sawName = false;
    while (p >= limit) {
      while (p >= limit && Character.isWhitespace(s.charAt(p))) p--;
      if (p < limit) return false;
      char c = s.charAt(p);
      if (c == '.') {
        p--;
        continue;
      }
      if (!identPart(c)) return false;
      int b = p;
      while (b >= limit && identPart(s.charAt(b))) b--;
      if (s.substring(b + 1, p + 1).equals("new")) return sawName;
      sawName = true;
      p = b;
    }
    return false;
  }

  /** Pushes the brackets still open at the end of stripped text `s`, innermost first. */
  private static void scan(String s, Deque<Open> stack) {
    int from = 0;
    Deque<Integer> parens = new ArrayDeque<>();
    int[] lastParen = {-1, -1};
    for (int k = 0; k < s.length(); k++) {
      char c = s.charAt(k);
      if (c == '(' || c == '[') {
        stack.push(new Open(c, k, false));
        if (c == '(') parens.push(k);
      } else if (c == '{') {
        boolean type = opensType(s, from, k, lastParen);
        stack.push(new Open(c, k, type));
        from = k + 1;
      } else if (c == ')' || c == ']' || c == '}') {
        char want = c == ')' ? '(' : c == ']' ? '[' : '{';
        // Pop to the matching bracket; a stray closer is left alone.
        boolean found = false;
        for (Open o : stack) {
          if (o.c == want) {
            found = true;
            break;
          }
        }
        if (found) {
          while (stack.peek().c != want) stack.pop();
          stack.pop();
        }
        if (c == ')' && !parens.isEmpty()) {
          lastParen[0] = parens.pop();
          lastParen[1] = k;
        }
        if (c == '}') from = k + 1;
      } else if (c == ';') {
        from = k + 1;
      }
    }
  }

  /** `s` with the bodies of members not holding `keep` blanked out (line breaks kept). */
  static String blankOtherMembers(String s, int keep) {
    String stripped = strip(s + "\n");
    if (stripped == null) return s;
    stripped = stripped.substring(0, s.length());
    char[] out = s.toCharArray();
    Deque<Boolean> types = new ArrayDeque<>();
    int from = 0;
    Deque<Integer> parens = new ArrayDeque<>();
    int[] lastParen = {-1, -1};
    for (int k = 0; k < stripped.length(); k++) {
      char c = stripped.charAt(k);
      if (c == '(') {
        parens.push(k);
      } else if (c == ')') {
        if (!parens.isEmpty()) {
          lastParen[0] = parens.pop();
          lastParen[1] = k;
        }
      } else if (c == '{') {
        boolean type = opensType(stripped, from, k, lastParen);
        from = k + 1;
        if (!type && !types.isEmpty() && types.peek()) {
          int close = matching(stripped, k);
          if (close < 0) close = stripped.length();
          if (keep < k || keep > close) {
            for (int j = k + 1; j < close; j++) {
              if (out[j] != '\n') out[j] = ' ';
            }
            k = close;  // the "}" itself
            from = k + 1;
            continue;
          }
        }
        types.push(type);
      } else if (c == '}') {
        if (!types.isEmpty()) types.pop();
        from = k + 1;
      } else if (c == ';') {
        from = k + 1;
      }
    }
    return new String(out);
  }

  private static int matching(String s, int open) {
    int depth = 0;
    for (int k = open; k < s.length(); k++) {
      char c = s.charAt(k);
      if (c == '{') depth++;
      else if (c == '}' && --depth == 0) return k;
    }
    return -1;
  }

  /**
   * `code` with comments and the insides of literals replaced by blanks (line breaks kept), the
   * same length; null when `code` ends inside a comment or a literal.
   */
  static String strip(String code) {
    char[] out = code.toCharArray();
    int n = out.length;
    int k = 0;
    while (k < n) {
      char c = out[k];
      if (c == '/' && k + 1 < n && out[k + 1] == '/') {
        int e = code.indexOf('\n', k);
        if (e < 0) return null;
        blank(out, k, e);
        k = e;
      } else if (c == '/' && k + 1 < n && out[k + 1] == '*') {
        int e = code.indexOf("*/", k + 2);
        if (e < 0) return null;
        blank(out, k, e + 2);
        k = e + 2;
      } else if (c == '"' && code.startsWith("\"\"\"", k)) {
        int e = code.indexOf("\"\"\"", k + 3);
        while (e > 0 && code.charAt(e - 1) == '\\') e = code.indexOf("\"\"\"", e + 1);
        if (e < 0) return null;
        blank(out, k + 3, e);
        k = e + 3;
      } else if (c == '"' || c == '\'') {
        int j = k + 1;
        while (j < n && out[j] != c && out[j] != '\n') {
          if (out[j] == '\\') j++;
          j++;
        }
        if (j >= n) return null;
        blank(out, k + 1, Math.min(j, n));
        k = j + 1;
      } else {
        k++;
      }
    }
    return new String(out);
  }

  private static void blank(char[] out, int from, int to) {
    for (int j = from; j < to && j < out.length; j++) {
      if (out[j] != '\n') out[j] = ' ';
    }
  }

  private static final Pattern IDENT = Pattern.compile("[A-Za-z_$][\\w$]*");

  /** The identifiers of `code` outside comments and literals. */
  static List<String> identifiers(String code) {
    String s = strip(code + "\n");
    if (s == null) s = code;
    List<String> out = new ArrayList<>();
    Matcher m = IDENT.matcher(s);
    while (m.find()) {
      if (m.start() > 0 && Character.isDigit(s.charAt(m.start() - 1))) continue;
      out.add(m.group());
    }
    return out;
  }
}
