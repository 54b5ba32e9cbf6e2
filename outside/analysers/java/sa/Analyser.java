package sa;

import com.sun.source.tree.ClassTree;
import com.sun.source.tree.CompilationUnitTree;
import com.sun.source.tree.IdentifierTree;
import com.sun.source.tree.ImportTree;
import com.sun.source.tree.MemberSelectTree;
import com.sun.source.tree.MethodTree;
import com.sun.source.tree.Tree;
import com.sun.source.tree.VariableTree;
import com.sun.source.util.TreePath;
import com.sun.source.util.TreePathScanner;
import com.sun.source.util.Trees;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Collection;
import java.util.List;
import java.util.Set;
import java.util.TreeSet;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import javax.lang.model.element.Element;
import javax.lang.model.element.ElementKind;
import javax.lang.model.element.Modifier;
import javax.lang.model.element.PackageElement;
import javax.lang.model.element.TypeElement;
import javax.lang.model.type.ArrayType;
import javax.lang.model.type.DeclaredType;
import javax.lang.model.type.IntersectionType;
import javax.lang.model.type.TypeKind;
import javax.lang.model.type.TypeMirror;
import javax.lang.model.type.TypeVariable;
import javax.lang.model.type.WildcardType;
import javax.lang.model.util.Elements;
import javax.lang.model.util.Types;

/** The words allowed at a cursor, found by compiling the file around it. */
final class Analyser {
  /** Thrown when the analyser has no answer of its own; the caller uses its scanner. */
  static final class NoAnswer extends Exception {
    NoAnswer(String why) {
      super(why);
    }
  }

  static final List<String> STATEMENT_WORDS = List.of(("assert boolean break byte case catch char class continue default do "
      + "double else enum final finally float for if instanceof int interface long new null record return short super "
      + "switch synchronized this throw true false try var void while yield").split(" "));
  static final List<String> MEMBER_WORDS = List.of(("abstract boolean byte char class default double enum final float "
      + "int interface long native non private protected public record sealed short static strictfp synchronized "
      + "transient void volatile permits extends implements throws").split(" "));
  static final List<String> TOP_WORDS = List.of(("abstract class enum final import interface package public record "
      + "sealed static strictfp").split(" "));

  private final Host host;
  private final PackageIndex index;

  Analyser(Host host, PackageIndex index) {
    this.host = host;
    this.index = index;
  }

  Host host() {
    return host;
  }

  private static final Pattern PACKAGE = Pattern.compile("(?m)^\\s*package\\s+([\\w$.\\s]+?)\\s*;");

  /** The folder of `file` as an absolute path; null for no file or a path that is not one. */
  static Path folderOf(String file) {
    if (file == null || file.isEmpty()) return null;
    try {
      return Paths.get(file).toAbsolutePath().normalize().getParent();
    } catch (RuntimeException e) {
      return null;
    }
  }

  /** The source root of `file` from its package line, or null. */
  static Path sourceRoot(String file, String code) {
    Path dir = folderOf(file);
    if (dir == null) return null;
    String stripped = Source.strip(code + "\n");
    Matcher m = PACKAGE.matcher(stripped == null ? code : stripped);
    if (!m.find()) return Files.isDirectory(dir) ? dir : null;
    String[] parts = m.group(1).replaceAll("\\s+", "").split("\\.");
    Path root = dir;
    for (int k = parts.length - 1; k >= 0; k--) {
      if (root == null || root.getFileName() == null || !root.getFileName().toString().equals(parts[k])) return null;
      root = root.getParent();
    }
    return root != null && Files.isDirectory(root) ? root : null;
  }

  static String packageOf(String code) {
    String stripped = Source.strip(code + "\n");
    Matcher m = PACKAGE.matcher(stripped == null ? code : stripped);
    return m.find() ? m.group(1).replaceAll("\\s+", "") : "";
  }

  /** Compiles `text` as the file `file`, every member body emptied, to warm the compiler up. */
  void warm(String file, String text) throws Exception {
    Path root = sourceRoot(file, text);
    index.readRoot(root);
    String blanked = Source.blankOtherMembers(text, -1);
    String pkg = packageOf(text);
    host.compile(root, root == null ? null : index.moduleOf.get(pkg), new Host.Unit(pkg, file, blanked), c -> null);
  }

  /** The words allowed at the cursor; `later` is the text after it. */
  Collection<String> analyse(String file, String code, String current, String later) throws Exception {
    long t0 = System.nanoTime();
    Source src = Source.of(code, later);
    if (Main.DEBUG) Main.log(String.format("text %.1f ms", (System.nanoTime() - t0) / 1e6));
    if (src == null) throw new NoAnswer("the cursor is in a comment or a literal");
    List<String> keywords = headerKeywords(code, src.place);
    if (keywords != null) return filter(keywords, current);
    Path root = sourceRoot(file, code);
    index.readRoot(root);
    String pkg = packageOf(code);
    Set<String> words = new TreeSet<>();
    if (src.header != null) {
      header(src.header, file, current, words);
      if (!src.header.startsWith("import static") || !src.afterDot) return filter(words, current);
    }
    Host.Unit unit = new Host.Unit(pkg, file, src.text);
    Object found = host.compile(root, root == null ? null : index.moduleOf.get(pkg), unit, c -> {
      try {
        return collect(c, src, later, words);
      } catch (NoAnswer e) {
        return e;
      }
    });
    if (found instanceof NoAnswer) throw (NoAnswer) found;
    @SuppressWarnings("unchecked")
    Collection<String> result = (Collection<String>) found;
    return filter(result, current);
  }

  private static final Pattern TYPE_HEADER = Pattern.compile("(?s)(?:@[\\w.$]+(?:\\([^{};]*\\))?\\s*|(?:public|protected"
      + "|private|abstract|static|final|sealed|non-sealed|strictfp)\\s+)*(class|interface|enum|record)\\s+[\\w$]+"
      + "\\s*(?:<[^{};]*>)?\\s*(?:\\([^{};]*\\))?((?:\\s*(?:extends|implements|permits)\\s+[^{};]*?[\\w$>])*)\\s+");
  private static final Pattern METHOD_HEADER = Pattern.compile("(?s)[^=;{}]*[\\w$>\\]]\\s+[\\w$]+\\s*\\([^{};=]*\\)\\s*");

  /**
   * The keywords that may come next in a declaration's header, where the compiler has nothing to
   * place the cursor in: after a type's name and type parameters (and its clauses so far) the
   * clauses it has not had yet, "extends", "implements" and "permits" as its kind allows; after a
   * method's parameters in a class body, "throws". Null anywhere else.
   */
  static List<String> headerKeywords(String code, String place) {
    String stripped = Source.strip(code + "\n");
    if (stripped == null) return null;
    stripped = stripped.substring(0, code.length());
    int from = Math.max(stripped.lastIndexOf(';'), Math.max(stripped.lastIndexOf('{'), stripped.lastIndexOf('}'))) + 1;
    String stmt = stripped.substring(from).trim() + " ";
    Matcher m = TYPE_HEADER.matcher(stmt);
    if (m.matches()) {
      String kind = m.group(1);
      String clauses = m.group(2);
      List<String> out = new ArrayList<>();
      for (String k : kind.equals("class") ? List.of("extends", "implements", "permits")
          : kind.equals("interface") ? List.of("extends", "permits") : List.of("implements")) {
        if (!Pattern.compile("\\b" + k + "\\b").matcher(clauses).find()) out.add(k);
      }
      return out;
    }
    if (place.equals("type") && !stmt.contains("throws") && METHOD_HEADER.matcher(stmt).matches()) {
      return List.of("throws");
    }
    return null;
  }

  static Collection<String> filter(Collection<String> words, String current) {
    if (current.isEmpty()) return words;
    List<String> out = new ArrayList<>();
    for (String w : words) {
      if (matches(w, current)) out.add(w);
    }
    return out;
  }

  /** True when `word` begins with `current`; an upper-case letter of the word also matches its lower case. */
  static boolean matches(String word, String current) {
    if (word.length() < current.length()) return false;
    for (int k = 0; k < current.length(); k++) {
      char w = word.charAt(k);
      char c = current.charAt(k);
      if (w != c && !(w >= 'A' && w <= 'Z' && Character.toLowerCase(w) == c)) return false;
    }
    return true;
  }

  /**
   * Words for a package or import statement typed up to the cursor in file `file`, `current`
   * typed of the next part. In a package line whose parts so far name folders of the file's
   * path, the next folder is the package's next part: it is the only word offered (when it
   * begins with `current`), since a file's package names its folder.
   */
  private void header(String header, String file, String current, Set<String> words) {
    String rest = header.replaceFirst("^(package|import)\\s*", "");
    boolean isImport = header.startsWith("import");
    if (rest.startsWith("static ") || rest.equals("static")) rest = rest.substring(6).trim();
    else if (isImport && !rest.contains(".")) words.add("static");
    String path = rest.replace(" ", "");
    int dot = path.lastIndexOf('.');
    String parent = dot < 0 ? "" : path.substring(0, dot);
    if (!isImport && dot >= 0) {
      String folder = nextFolder(file, parent);
      if (folder != null && matches(folder, current)) {
        words.add(folder);
        return;
      }
    }
    words.addAll(index.after(parent));
    if (isImport && dot >= 0) words.add("*");
    words.remove("*");
  }

  /**
   * The folder of `file`'s path that follows the folders named by the parts of `parent` ("a.b":
   * folders a then b), when those are the last folders but one or more of the path (the package
   * goes on below them); null when they are not, or for no file.
   */
  static String nextFolder(String file, String parent) {
    Path dir = folderOf(file);
    if (dir == null) return null;
    String[] parts = parent.split("\\.");
    int n = dir.getNameCount();
    // The nearest place, from the file's folder upwards, where the parts stand in a row.
    for (int start = n - parts.length - 1; start >= 0; start--) {
      boolean all = true;
      for (int k = 0; k < parts.length && all; k++) all = dir.getName(start + k).toString().equals(parts[k]);
      if (all) return dir.getName(start + parts.length).toString();
    }
    return null;
  }

  private static final class Found {
    TreePath path;
  }

  private Collection<String> collect(Host.Compiled c, Source src, String later, Set<String> words) throws NoAnswer {
    CompilationUnitTree unit = c.unit;
    Trees trees = Trees.instance(c.task);
    Elements elements = c.task.getElements();
    Types types = c.task.getTypes();
    Found found = new Found();
    long mark = src.mark;
    new TreePathScanner<Void, Void>() {
      @Override
      public Void scan(Tree tree, Void v) {
        if (found.path != null || tree == null) return null;
        long start = trees.getSourcePositions().getStartPosition(unit, tree);
        long end = trees.getSourcePositions().getEndPosition(unit, tree);
        if (start >= 0 && end >= 0 && (mark < start || mark >= end)) return null;
        return super.scan(tree, v);
      }

      /** Records the current path when `name` is the placeholder; true then. */
      private boolean at(javax.lang.model.element.Name name) {
        if (!name.contentEquals(Source.MARK)) return false;
        found.path = getCurrentPath();
        return true;
      }

      @Override
      public Void visitIdentifier(IdentifierTree t, Void v) {
        at(t.getName());
        return null;
      }

      @Override
      public Void visitErroneous(com.sun.source.tree.ErroneousTree t, Void v) {
        for (Tree e : t.getErrorTrees()) scan(e, v);
        return null;
      }

      @Override
      public Void visitMemberSelect(MemberSelectTree t, Void v) {
        return at(t.getIdentifier()) ? null : super.visitMemberSelect(t, v);
      }

      @Override
      public Void visitClass(ClassTree t, Void v) {
        return at(t.getSimpleName()) ? null : super.visitClass(t, v);
      }

      @Override
      public Void visitVariable(VariableTree t, Void v) {
        return at(t.getName()) ? null : super.visitVariable(t, v);
      }

      @Override
      public Void visitMethod(MethodTree t, Void v) {
        return at(t.getName()) ? null : super.visitMethod(t, v);
      }
    }.scan(unit, null);
    if (found.path == null) throw new NoAnswer("the cursor is not in the tree");
    Tree leaf = found.path.getLeaf();
    TypeElement from = enclosingClass(trees, found.path);
    if (leaf instanceof MemberSelectTree) {
      if (src.header != null) {
        // import static a.b.C.|
        MemberSelectTree sel = (MemberSelectTree) leaf;
        TypeElement owner = elements.getTypeElement(sel.getExpression().toString());
        if (owner != null) addMembers(owner, true, null, from, unit, elements, types, words, true);
        return words;
      }
      return afterDot(c, trees, elements, types, new TreePath(found.path, ((MemberSelectTree) leaf).getExpression()),
          from, words);
    }
    Collection<String> constants = caseConstants(trees, found.path);
    if (constants != null) {
      words.addAll(constants);
      return words;
    }
    if (leaf instanceof VariableTree || leaf instanceof MethodTree || leaf instanceof ClassTree) {
      // A name being declared: the names the file uses.
      words.addAll(Source.identifiers(later));
      words.addAll(Source.identifiers(src.text.substring(0, src.mark)));
    }
    scopeNames(c, trees, elements, types, found.path, from, words);
    words.addAll(src.place.equals("code") ? STATEMENT_WORDS : src.place.equals("type") ? MEMBER_WORDS : TOP_WORDS);
    words.remove(Source.MARK);
    return words;
  }

  /**
   * For a case label of a switch on an enum (statement or expression), the enum's constants, the
   * only names a label may hold there; null for any other place.
   */
  private static Collection<String> caseConstants(Trees trees, TreePath path) {
    TreePath label = path.getParentPath();
    if (label == null || !(label.getLeaf() instanceof com.sun.source.tree.CaseTree)
        || !((com.sun.source.tree.CaseTree) label.getLeaf()).getExpressions().contains(path.getLeaf())) {
      return null;  // not a label: a rule's body, say
    }
    TreePath sw = label.getParentPath();
    if (sw == null) return null;
    Tree selector = sw.getLeaf() instanceof com.sun.source.tree.SwitchTree
        ? ((com.sun.source.tree.SwitchTree) sw.getLeaf()).getExpression()
        : sw.getLeaf() instanceof com.sun.source.tree.SwitchExpressionTree
            ? ((com.sun.source.tree.SwitchExpressionTree) sw.getLeaf()).getExpression() : null;
    if (selector == null) return null;
    TypeMirror t = trees.getTypeMirror(new TreePath(sw, selector));
    if (!(t instanceof DeclaredType) || ((DeclaredType) t).asElement().getKind() != ElementKind.ENUM) return null;
    List<String> out = new ArrayList<>();
    for (Element e : ((DeclaredType) t).asElement().getEnclosedElements()) {
      if (e.getKind() == ElementKind.ENUM_CONSTANT) out.add(e.getSimpleName().toString());
    }
    return out;
  }

  private static TypeElement enclosingClass(Trees trees, TreePath path) {
    for (TreePath p = path; p != null; p = p.getParentPath()) {
      if (p.getLeaf() instanceof ClassTree) {
        Element e = trees.getElement(p);
        if (e instanceof TypeElement) return (TypeElement) e;
      }
    }
    return null;
  }

  private Collection<String> afterDot(Host.Compiled c, Trees trees, Elements elements, Types types, TreePath qualifier,
      TypeElement from, Set<String> words) throws NoAnswer {
    Tree q = qualifier.getLeaf();
    if (q.getKind() == Tree.Kind.PRIMITIVE_TYPE || q.getKind() == Tree.Kind.ARRAY_TYPE) {
      words.add("class");  // int.class, String[].class
      return words;
    }
    Element e = trees.getElement(qualifier);
    TypeMirror t = trees.getTypeMirror(qualifier);
    // A name the compiler could not resolve may still be a package the index knows.
    if (e != null && e.asType() != null && e.asType().getKind() == TypeKind.ERROR) e = null;
    if (e instanceof PackageElement) {
      String name = ((PackageElement) e).getQualifiedName().toString();
      words.addAll(index.after(name));
      for (Element m : e.getEnclosedElements()) words.add(m.getSimpleName().toString());
      return words;
    }
    boolean self = q instanceof IdentifierTree
        && (((IdentifierTree) q).getName().contentEquals("this") || ((IdentifierTree) q).getName().contentEquals("super"));
    boolean typeName = !self && e instanceof TypeElement
        && (q.getKind() == Tree.Kind.IDENTIFIER || q.getKind() == Tree.Kind.MEMBER_SELECT
            || q.getKind() == Tree.Kind.PARAMETERIZED_TYPE);
    if (typeName) {
      TypeElement te = (TypeElement) e;
      addMembers(te, true, null, from, c.unit, elements, types, words, true);
      words.add("class");
      if (from != null && isEnclosing(te, from)) {
        words.add("this");
      }
      if (te.getKind().isInterface()) words.add("super");
      return words;
    }
    if (t == null || t.getKind() == TypeKind.ERROR || t.getKind() == TypeKind.NONE) {
      if (q.getKind() == Tree.Kind.MEMBER_SELECT || q.getKind() == Tree.Kind.IDENTIFIER) {
        // an unknown package prefix
        words.addAll(index.after(q.toString().replace(" ", "")));
        if (!words.isEmpty()) return words;
      }
      throw new NoAnswer("the receiver's type is unknown");
    }
    if (t.getKind().isPrimitive() || t.getKind() == TypeKind.VOID) throw new NoAnswer("a primitive receiver");
    instanceMembers(t, from, c.unit, elements, types, words, self);
    if (hasInnerClass(t)) words.add("new");
    if (words.isEmpty()) throw new NoAnswer("a receiver without members");
    return words;
  }

  private static boolean isEnclosing(TypeElement outer, TypeElement inner) {
    for (Element e = inner; e != null; e = e.getEnclosingElement()) {
      if (e.equals(outer)) return true;
    }
    return false;
  }

  /** Whether `t` declares an inner (not static) class, which "receiver.new" creates. */
  private static boolean hasInnerClass(TypeMirror t) {
    if (!(t instanceof DeclaredType)) return false;
    for (Element e : ((DeclaredType) t).asElement().getEnclosedElements()) {
      if (e.getKind().isClass() && !e.getModifiers().contains(Modifier.STATIC)) return true;
    }
    return false;
  }

  /** Adds the members of a receiver of type `t`; its static ones too for "this" and "super". */
  private void instanceMembers(TypeMirror t, TypeElement from, CompilationUnitTree unit, Elements elements,
      Types types, Set<String> words, boolean statics) {
    switch (t.getKind()) {
      case ARRAY:
        words.add("length");
        words.add("clone");
        addMembers(elements.getTypeElement("java.lang.Object"), false, t, from, unit, elements, types, words, false);
        return;
      case TYPEVAR:
        instanceMembers(((TypeVariable) t).getUpperBound(), from, unit, elements, types, words, statics);
        return;
      case WILDCARD: {
        TypeMirror b = ((WildcardType) t).getExtendsBound();
        if (b != null) instanceMembers(b, from, unit, elements, types, words, statics);
        else addMembers(elements.getTypeElement("java.lang.Object"), false, null, from, unit, elements, types, words, false);
        return;
      }
      case INTERSECTION:
        for (TypeMirror b : ((IntersectionType) t).getBounds()) instanceMembers(b, from, unit, elements, types, words, statics);
        return;
      case DECLARED: {
        Element te = ((DeclaredType) t).asElement();
        if (te instanceof TypeElement) {
          addMembers((TypeElement) te, false, statics ? null : t, from, unit, elements, types, words, false);
        }
        return;
      }
      default:
        if (t instanceof javax.lang.model.type.UnionType) {
          for (TypeMirror b : ((javax.lang.model.type.UnionType) t).getAlternatives()) {
            instanceMembers(b, from, unit, elements, types, words, statics);
          }
        }
    }
  }

  /**
   * Adds the accessible members of `type`: static ones only when `statics`; none of them for an
   * instance receiver of type `site` (null otherwise).
   */
  private void addMembers(TypeElement type, boolean statics, TypeMirror site, TypeElement from,
      CompilationUnitTree unit, Elements elements, Types types, Set<String> words, boolean memberTypes) {
    for (Element m : elements.getAllMembers(type)) {
      ElementKind k = m.getKind();
      if (k == ElementKind.CONSTRUCTOR || k == ElementKind.STATIC_INIT || k == ElementKind.INSTANCE_INIT) continue;
      boolean isType = k.isClass() || k.isInterface();
      if (isType && !memberTypes) continue;
      if (statics && !isType && !m.getModifiers().contains(Modifier.STATIC)) continue;
      if (site != null && m.getModifiers().contains(Modifier.STATIC)) continue;
      if (!accessible(m, from, site, elements, types)) continue;
      words.add(m.getSimpleName().toString());
    }
  }

  /** Whether `m` may be used from class `from`, on a receiver of type `site` (null: none, or "this"). */
  private static boolean accessible(Element m, TypeElement from, TypeMirror site, Elements elements, Types types) {
    Set<Modifier> mods = m.getModifiers();
    if (mods.contains(Modifier.PUBLIC)) return true;
    Element owner = m.getEnclosingElement();
    if (owner != null && owner.getKind().isInterface() && !mods.contains(Modifier.PRIVATE)) return true;
    if (from == null) return !mods.contains(Modifier.PRIVATE) && !mods.contains(Modifier.PROTECTED);
    if (mods.contains(Modifier.PRIVATE)) {
      return owner != null && outermost(owner).equals(outermost(from));
    }
    PackageElement ownPkg = elements.getPackageOf(m);
    PackageElement fromPkg = elements.getPackageOf(from);
    if (ownPkg != null && fromPkg != null
        && ownPkg.getQualifiedName().contentEquals(fromPkg.getQualifiedName())) {
      return true;
    }
    if (mods.contains(Modifier.PROTECTED) && owner instanceof TypeElement) {
      // From a subclass, and on a receiver of that subclass for an instance member.
      TypeMirror ot = types.erasure(owner.asType());
      boolean instance = !mods.contains(Modifier.STATIC) && site != null;
      for (Element e = from; e != null; e = e.getEnclosingElement()) {
        if (!(e instanceof TypeElement)) continue;
        TypeMirror et = types.erasure(e.asType());
        if (types.isSubtype(et, ot) && (!instance || types.isSubtype(types.erasure(site), et))) return true;
      }
    }
    return false;
  }

  private static Element outermost(Element e) {
    Element top = e;
    for (Element p = e; p != null && !(p instanceof PackageElement); p = p.getEnclosingElement()) top = p;
    return top;
  }

  /** The names in scope at `path`: locals, members of the enclosing classes, imported and visible types. */
  private void scopeNames(Host.Compiled c, Trees trees, Elements elements, Types types, TreePath path,
      TypeElement from, Set<String> words) {
    com.sun.source.tree.Scope scope = null;
    try {
      scope = trees.getScope(path);
    } catch (RuntimeException | AssertionError e) {
      Main.log("no scope: " + e);
    }
    // The scopes of the method and the classes; the file's scope (imports) is read from its tree,
    // which does not complete every class of every imported package.
    for (com.sun.source.tree.Scope s = scope; s != null && s.getEnclosingClass() != null; s = s.getEnclosingScope()) {
      for (Element e : s.getLocalElements()) words.add(e.getSimpleName().toString());
    }
    for (TypeElement t = from; t != null; ) {
      addMembers(t, false, null, from, c.unit, elements, types, words, true);
      Element outer = t.getEnclosingElement();
      while (outer != null && !(outer instanceof TypeElement) && !(outer instanceof PackageElement)) {
        outer = outer.getEnclosingElement();
      }
      t = outer instanceof TypeElement ? (TypeElement) outer : null;
    }
    // Types: imported, of the same package, of java.lang.
    CompilationUnitTree unit = c.unit;
    for (ImportTree imp : unit.getImports()) {
      Tree q = imp.getQualifiedIdentifier();
      if (!(q instanceof MemberSelectTree)) continue;
      MemberSelectTree sel = (MemberSelectTree) q;
      String owner = sel.getExpression().toString();
      if (sel.getIdentifier().contentEquals("*")) {
        if (imp.isStatic()) {
          TypeElement te = elements.getTypeElement(owner);
          if (te != null) addMembers(te, true, null, from, unit, elements, types, words, true);
        } else {
          words.addAll(publicTypes(owner, elements));
        }
      } else {
        words.add(sel.getIdentifier().toString());
      }
    }
    String pkg = unit.getPackageName() == null ? "" : unit.getPackageName().toString();
    words.addAll(typesOnly(pkg));
    words.addAll(pkg.equals("java.lang") ? typesOnly(pkg) : publicTypes("java.lang", elements));
    // The first parts of qualified names.
    for (String n : index.after("")) {
      if (!n.isEmpty() && Character.isLowerCase(n.charAt(0))) words.add(n);
    }
    for (Tree t : unit.getTypeDecls()) {
      if (t instanceof ClassTree) words.add(((ClassTree) t).getSimpleName().toString());
    }
    words.remove("");
  }

  /** The public types of package `pkg`. */
  private Set<String> publicTypes(String pkg, Elements elements) {
    Set<String> known = index.publicTypes(pkg, elements);
    return known != null ? known : typesOnly(pkg);
  }

  /** The type names (upper-case first letter) directly in package or type `owner`. */
  private Set<String> typesOnly(String owner) {
    Set<String> out = new TreeSet<>();
    for (String n : index.after(owner)) {
      if (!n.isEmpty() && Character.isUpperCase(n.charAt(0))) out.add(n);
    }
    return out;
  }
}
