package sa;

import com.sun.source.tree.CompilationUnitTree;
import com.sun.source.util.JavacTask;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.net.URI;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import javax.tools.SimpleJavaFileObject;
import java.util.List;
import javax.tools.JavaCompiler;
import javax.tools.StandardJavaFileManager;
import javax.tools.StandardLocation;
import javax.tools.JavaFileObject;

/** Runs one compilation of one source text up to attribution and hands the result to a worker. */
interface Host {
  /** What a worker gets: the task (valid only while the worker runs) and the attributed unit. */
  final class Compiled {
    final JavacTask task;
    final CompilationUnitTree unit;

    Compiled(JavacTask task, CompilationUnitTree unit) {
      this.task = task;
      this.unit = unit;
    }
  }

  interface Worker<T> {
    T run(Compiled compiled);
  }

  /** The name shown in the log and the status answer. */
  String name();

  /**
   * Compiles `unit` of a file under source root `root` (null: none); `module` names the JDK module
   * that the root patches (null: none).
   */
  <T> T compile(Path root, String module, Unit unit, Worker<T> worker) throws Exception;

  /** The text of one compilation: `text` as the file `file` of package `pkg`. */
  final class Unit {
    final String pkg;
    final String file;
    final String text;

    Unit(String pkg, String file, String text) {
      this.pkg = pkg;
      this.file = file;
      this.text = text;
    }
  }

  /**
   * Where the units of a patched module are written (the compiler places a file in a module by
   * its path): a folder made on first use and removed, with what it holds, when the program ends.
   */
  static Path shadow() {
    synchronized (Host.class) {
      if (Shadow.path == null) {
        try {
          Path p = Files.createTempDirectory("vp-java-sa");
          Runtime.getRuntime().addShutdownHook(new Thread(() -> Shadow.remove(p)));
          Shadow.path = p;
        } catch (IOException e) {
          Main.log("no folder for patched units: " + e.getMessage());
        }
      }
      return Shadow.path;
    }
  }

  /** The folder of shadow(). */
  final class Shadow {
    static Path path;

    private Shadow() {
    }

    static void remove(Path root) {
      try (java.util.stream.Stream<Path> walk = Files.walk(root)) {
        walk.sorted(java.util.Comparator.reverseOrder()).forEach(p -> p.toFile().delete());
      } catch (IOException | RuntimeException e) {
        // left to the system's temp cleaning
      }
    }
  }

  /** The compiler's file object for `unit`, of a file manager made by files(). */
  static JavaFileObject object(StandardJavaFileManager fm, String module, Unit unit) throws IOException {
    String name = unit.file == null || !unit.file.endsWith(".java") ? "Cursor.java"
        : Paths.get(unit.file).getFileName().toString();
    Path shadow = module == null ? null : shadow();
    if (shadow != null) {
      Path dir = unit.pkg.isEmpty() ? shadow : shadow.resolve(unit.pkg.replace('.', '/'));
      Files.createDirectories(dir);
      Path p = dir.resolve(name);
      Files.writeString(p, unit.text, StandardCharsets.UTF_8);
      return fm.getJavaFileObjects(p).iterator().next();
    }
    URI uri;
    try {
      uri = unit.file != null && unit.file.endsWith(".java") ? Paths.get(unit.file).toAbsolutePath().normalize().toUri()
          : URI.create("string:///" + name);
    } catch (RuntimeException e) {
      uri = URI.create("string:///" + name);
    }
    String text = unit.text;
    return new SimpleJavaFileObject(uri, JavaFileObject.Kind.SOURCE) {
      @Override
      public CharSequence getCharContent(boolean ignoreEncodingErrors) {
        return text;
      }
    };
  }

  /** The options of every compilation: stop after attribution, whatever the errors. */
  List<String> OPTIONS = List.of("-proc:none", "-implicit:none", "-Xlint:none", "-nowarn", "-g:none",
      "-XDshould-stop.at=ATTR", "-Xmaxerrs", "100000");

  /** A file manager for the files of `root`, as the source path or as the patch of `module`. */
  static StandardJavaFileManager files(JavaCompiler compiler, Path root, String module) throws IOException {
    StandardJavaFileManager fm = compiler.getStandardFileManager(null, null, StandardCharsets.UTF_8);
    if (root != null && module != null) {
      Path shadow = shadow();
      String patch = (shadow == null ? "" : shadow + java.io.File.pathSeparator) + root;
      fm.handleOption("--patch-module", List.of(module + "=" + patch).iterator());
    } else if (root != null) {
      fm.setLocationFromPaths(StandardLocation.SOURCE_PATH, List.of(root));
    }
    return fm;
  }
}
