package sa;

import com.sun.source.tree.CompilationUnitTree;
import com.sun.source.util.JavacTask;
import java.nio.file.Path;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import javax.tools.DiagnosticListener;
import javax.tools.JavaCompiler;
import javax.tools.JavaFileObject;
import javax.tools.StandardJavaFileManager;

/**
 * The public compiler API alone: a fresh task, and so a fresh compiler context, for every
 * compilation. Only the file manager (with its indexes of the JDK's modules) is kept warm.
 */
final class PublicHost implements Host {
  private final JavaCompiler compiler;
  private final Map<List<Object>, StandardJavaFileManager> files = new LinkedHashMap<>(4, 0.75f, true);
  private static final DiagnosticListener<JavaFileObject> QUIET = d -> { };

  PublicHost(JavaCompiler compiler) {
    this.compiler = compiler;
  }

  @Override
  public String name() {
    return "public";
  }

  @Override
  public <T> T compile(Path root, String module, Unit source, Worker<T> worker) throws Exception {
    List<Object> key = java.util.Arrays.asList(root, module);
    StandardJavaFileManager fm = files.get(key);
    if (fm == null) {
      fm = Host.files(compiler, root, module);
      files.put(key, fm);
      while (files.size() > 4) {
        List<Object> eldest = files.keySet().iterator().next();
        files.remove(eldest).close();
      }
    }
    JavacTask task = (JavacTask) compiler.getTask(null, fm, QUIET, OPTIONS, null, List.of(Host.object(fm, module, source)));
    CompilationUnitTree tree = task.parse().iterator().next();
    task.analyze();
    return worker.run(new Compiled(task, tree));
  }
}
