package sa;

import java.io.IOException;
import java.lang.module.ModuleFinder;
import java.lang.module.ModuleReader;
import java.lang.module.ModuleReference;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.HashMap;
import java.util.Map;
import java.util.Set;
import java.util.TreeSet;
import java.util.stream.Stream;

/**
 * The packages and the type names in them: of the JDK's modules (read once) and of each source
 * root seen (read once, updated by change events).
 */
final class PackageIndex {
  /** package (or type, for its member types) -> the names that may follow it after a ".". */
  private final Map<String, Set<String>> children = new HashMap<>();
  /** The system modules' packages -> their module. */
  final Map<String, String> moduleOf = new HashMap<>();
  private final Set<Path> rootsRead = new java.util.HashSet<>();
  private static final int MAX_FILES = 50000;

  void readSystem() {
    for (ModuleReference ref : ModuleFinder.ofSystem().findAll()) {
      String module = ref.descriptor().name();
      for (String p : ref.descriptor().packages()) {
        moduleOf.put(p, module);
        addPackage(p);
      }
      try (ModuleReader reader = ref.open(); Stream<String> names = reader.list()) {
        names.forEach(n -> {
          if (!n.endsWith(".class")) return;
          int slash = n.lastIndexOf('/');
          if (slash < 0) return;
          String pkg = n.substring(0, slash).replace('/', '.');
          addType(pkg, n.substring(slash + 1, n.length() - 6));
        });
      } catch (IOException e) {
        Main.log("cannot list module " + module + ": " + e.getMessage());
      }
    }
  }

  /** Adds the packages and types of the sources under `root` (once per root). */
  void readRoot(Path root) {
    if (root == null || !rootsRead.add(root)) return;
    try (Stream<Path> walk = Files.walk(root)) {
      walk.filter(p -> p.toString().endsWith(".java")).limit(MAX_FILES).forEach(p -> addFile(root, p));
    } catch (IOException | RuntimeException e) {
      Main.log("cannot read " + root + ": " + e.getMessage());
    }
  }

  void addFile(Path root, Path file) {
    Path rel = root.relativize(file);
    if (rel.getNameCount() < 1) return;
    StringBuilder pkg = new StringBuilder();
    for (int k = 0; k + 1 < rel.getNameCount(); k++) {
      if (pkg.length() > 0) pkg.append('.');
      pkg.append(rel.getName(k));
    }
    String name = rel.getFileName().toString();
    String type = name.substring(0, name.length() - 5);
    if (type.equals("package-info") || type.equals("module-info")) {
      addPackage(pkg.toString());
      return;
    }
    addPackage(pkg.toString());
    addType(pkg.toString(), type);
  }

  private void addPackage(String pkg) {
    if (pkg.isEmpty()) return;
    String parent = "";
    for (String part : pkg.split("\\.")) {
      children.computeIfAbsent(parent, x -> new TreeSet<>()).add(part);
      parent = parent.isEmpty() ? part : parent + "." + part;
    }
  }

  /** `binary` is a class file's name without ".class": "Map" or "Map$Entry". */
  private void addType(String pkg, String binary) {
    if (binary.equals("module-info") || binary.equals("package-info")) return;
    String[] parts = binary.split("\\$");
    String owner = pkg;
    for (String part : parts) {
      if (part.isEmpty() || Character.isDigit(part.charAt(0))) return;
      children.computeIfAbsent(owner, x -> new TreeSet<>()).add(part);
      owner = owner.isEmpty() ? part : owner + "." + part;
    }
  }

  private final Map<String, Set<String>> publicTypes = new java.util.concurrent.ConcurrentHashMap<>();

  /**
   * The public types of package `pkg` as `elements` finds them, or null when it does not. Kept for
   * the JDK's packages, which do not change while the program runs (the project's do). Finding
   * them completes every class of the package, which costs about half a second for java.lang: the
   * program does it for the packages every file sees (see warmPublicTypes) at start.
   */
  Set<String> publicTypes(String pkg, javax.lang.model.util.Elements elements) {
    Set<String> known = publicTypes.get(pkg);
    if (known != null) return known;
    javax.lang.model.element.PackageElement p = elements.getPackageElement(pkg);
    if (p == null) return null;
    Set<String> out = new TreeSet<>();
    for (javax.lang.model.element.Element e : p.getEnclosedElements()) {
      if (e.getModifiers().contains(javax.lang.model.element.Modifier.PUBLIC)) out.add(e.getSimpleName().toString());
    }
    if (isPackage(pkg)) publicTypes.put(pkg, out);
    return out;
  }

  /** Finds the public types of java.lang with a compiler context of its own (on a thread of its own). */
  void warmPublicTypes(javax.tools.JavaCompiler compiler) {
    try {
      com.sun.source.util.JavacTask task = (com.sun.source.util.JavacTask) compiler.getTask(null, null, d -> { },
          java.util.List.of("-proc:none"), null, java.util.List.of());
      publicTypes("java.lang", task.getElements());
    } catch (RuntimeException e) {
      Main.log("cannot list the public types of java.lang ahead: " + e);
    }
  }

  /** The names that may follow `prefix` and a "."; the top-level names for "". */
  Set<String> after(String prefix) {
    Set<String> s = children.get(prefix);
    return s == null ? Set.of() : s;
  }

  boolean isPackage(String name) {
    return moduleOf.containsKey(name);
  }
}
