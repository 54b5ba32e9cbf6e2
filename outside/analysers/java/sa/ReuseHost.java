package sa;

import com.sun.source.tree.ClassTree;
import com.sun.source.tree.CompilationUnitTree;
import com.sun.source.tree.Tree;
import com.sun.source.util.JavacTask;
import com.sun.source.util.TreePath;
import com.sun.source.util.Trees;
import com.sun.tools.javac.api.JavacTaskImpl;
import com.sun.tools.javac.api.JavacTool;
import com.sun.tools.javac.api.JavacTrees;
import com.sun.tools.javac.api.MultiTaskListener;
import com.sun.tools.javac.code.ClassFinder;
import com.sun.tools.javac.code.Flags;
import com.sun.tools.javac.code.Symbol.Completer;
import com.sun.tools.javac.code.Kinds;
import com.sun.tools.javac.code.Preview;
import com.sun.tools.javac.code.Symbol.ClassSymbol;
import com.sun.tools.javac.code.Symtab;
import com.sun.tools.javac.code.Type;
import com.sun.tools.javac.code.Types;
import com.sun.tools.javac.comp.Annotate;
import com.sun.tools.javac.comp.AttrContext;
import com.sun.tools.javac.comp.Check;
import com.sun.tools.javac.comp.CompileStates;
import com.sun.tools.javac.comp.Enter;
import com.sun.tools.javac.comp.Env;
import com.sun.tools.javac.comp.Modules;
import com.sun.tools.javac.main.Arguments;
import com.sun.tools.javac.main.JavaCompiler;
import com.sun.tools.javac.model.JavacElements;
import com.sun.tools.javac.platform.PlatformDescription;
import com.sun.tools.javac.tree.JCTree;
import com.sun.tools.javac.util.Context;
import com.sun.tools.javac.util.Log;
import com.sun.tools.javac.util.Options;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import javax.lang.model.element.Element;
import javax.tools.DiagnosticListener;
import javax.tools.JavaFileManager;
import javax.tools.JavaFileObject;
import javax.tools.StandardJavaFileManager;

/**
 * Keeps one compiler context per set of options between compilations, through the compiler's
 * internal classes. The classes read from the JDK and from the project's sources stay entered,
 * so a compilation costs about the parse and attribution of its own unit. The unit's own classes
 * are entered again by every compilation (the compiler replaces their members). Only the unit's
 * top-level classes are attributed, not the sources read for their names.
 *
 * <p>A context that threw is dropped, and so is one that has served many compilations or when
 * the heap runs full; the next compilation then builds a new one.
 */
final class ReuseHost implements Host {
  private static final int CONTEXTS = 2;
  private static final int USES = 5000;
  private static final DiagnosticListener<JavaFileObject> QUIET = d -> { };

  private final JavacTool tool = JavacTool.create();
  private final Map<List<Object>, Warm> contexts = new LinkedHashMap<>(4, 0.75f, true);

  ReuseHost() {
  }

  @Override
  public String name() {
    return "reuse";
  }

  @Override
  public <T> T compile(Path root, String module, Unit source, Worker<T> worker) throws Exception {
    List<Object> key = java.util.Arrays.asList(root, module);
    Warm ctx = contexts.remove(key);
    if (ctx == null) ctx = new Warm(Host.files(tool, root, module));
    boolean keep = false;
    try {
      JavacTaskImpl task = (JavacTaskImpl) tool.getTask(null, ctx.files, QUIET, OPTIONS, null, List.of(Host.object(ctx.files, module, source)), ctx);
      long t0 = System.nanoTime();
      CompilationUnitTree tree = task.parse().iterator().next();
      long t1 = System.nanoTime();
      task.enter();
      long t2 = System.nanoTime();
      Trees trees = Trees.instance(task);
      List<Element> classes = new ArrayList<>();
      for (Tree t : tree.getTypeDecls()) {
        if (t instanceof ClassTree) {
          Element e = trees.getElement(new TreePath(new TreePath(tree), t));
          if (e != null) classes.add(e);
        }
      }
      if (!classes.isEmpty()) task.analyze(classes);
      long t3 = System.nanoTime();
      T result = worker.run(new Compiled(task, tree));
      if (Main.DEBUG) {
        Main.log(String.format("parse %.1f enter %.1f attribute %.1f collect %.1f ms", (t1 - t0) / 1e6,
            (t2 - t1) / 1e6, (t3 - t2) / 1e6, (System.nanoTime() - t3) / 1e6));
      }
      ctx.uses++;
      keep = ctx.uses < USES && !Main.heapFull();
      return result;
    } finally {
      if (keep) {
        ctx.clear();
        contexts.put(key, ctx);
        while (contexts.size() > CONTEXTS) {
          List<Object> eldest = contexts.keySet().iterator().next();
          contexts.remove(eldest).files.close();
        }
      } else {
        ctx.files.close();
      }
    }
  }

  /** A context whose log and compiler survive a compilation and are cleared after it. */
  static final class Warm extends Context {
    int uses;
    final StandardJavaFileManager files;

    Warm(StandardJavaFileManager files) {
      this.files = files;
      put(Log.logKey, (Factory<Log>) WarmLog::new);
      put(JavaCompiler.compilerKey, (Factory<JavaCompiler>) WarmCompiler::new);
    }

    private void endRound() {
      markAttributed(Enter.instance(this).getEnvs());
      forgetFailedClasses(this);
    }

    void clear() {
      ht.remove(Arguments.argsKey);
      ht.remove(key(DiagnosticListener.class));
      ht.remove(Log.outKey);
      ht.remove(Log.errKey);
      ht.remove(key(JavaFileManager.class));
      ht.remove(key(JavacTask.class));
      ht.remove(key(JavacTrees.class));
      ht.remove(key(JavacElements.class));
      ht.remove(key(PlatformDescription.class));
      ((WarmLog) Log.instance(this)).clear();
      endRound();
      Enter.instance(this).newRound();
      ((WarmCompiler) JavaCompiler.instance(this)).clear();
      Types.instance(this).newRound();
      Check.instance(this).newRound();
      Check.instance(this).clear();
      Preview.instance(this).clear();
      Modules.instance(this).newRound();
      Annotate.instance(this).newRound();
      CompileStates.instance(this).clear();
      MultiTaskListener.instance(this).clear();
      Options.instance(this).clear();
    }
  }

  /**
   * The classes read from the source path for a compilation stay entered in the context, but
   * their environments go when the round ends. The compiler attributes a class's superclass and
   * owner before the class itself, from their environments; a class read for an earlier unit was
   * only entered (only a unit's own classes are attributed), so a later unit that extends it or
   * is nested in it would find it still to be attributed and no environment to do it with. Their
   * bodies are never needed (their members are entered), so they are marked attributed as their
   * environments go.
   */
  static void markAttributed(Iterable<Env<AttrContext>> envs) {
    for (Env<AttrContext> env : envs) {
      JCTree.JCClassDecl decl = env.enclClass;
      if (decl != null && decl.sym != null) decl.sym.flags_field &= ~Flags.UNATTRIBUTED;
    }
  }

  /**
   * A class whose completion failed (its file missing or unreadable at the time) is left as an
   * error symbol, which the context would keep for good: a later unit that declares the class,
   * or uses it once its file is there, would meet the error symbol (entering it trips the
   * compiler's own checks). Such classes are put back as not yet read, as the compiler does
   * between annotation processing rounds, so that the next compilation reads them again.
   */
  static void forgetFailedClasses(Context context) {
    Completer reader = ClassFinder.instance(context).getCompleter();
    for (ClassSymbol c : Symtab.instance(context).getAllClasses()) {
      if (c.kind != Kinds.Kind.ERR) continue;
      Type outer = c.type.getEnclosingType();
      c.reset();
      c.type = new Type.ClassType(outer, null, c);
      c.completer = reader;
    }
  }

  static final class WarmCompiler extends JavaCompiler {
    WarmCompiler(Context context) {
      super(context);
    }

    @Override
    public void close() {
      // kept for the next compilation
    }

    void clear() {
      newRound();
    }

    @Override
    protected void checkReusable() {
      // a kept compiler may compile again
    }
  }

  static final class WarmLog extends Log {
    private final Context context;

    WarmLog(Context context) {
      super(context);
      this.context = context;
    }

    void clear() {
      recorded.clear();
      sourceMap.clear();
      nerrors = 0;
      nwarnings = 0;
      // The log keeps its listener for good; look up the one of the current task instead.
      diagListener = new DiagnosticListener<JavaFileObject>() {
        @Override
        @SuppressWarnings("unchecked")
        public void report(javax.tools.Diagnostic<? extends JavaFileObject> d) {
          DiagnosticListener<JavaFileObject> l = context.get(DiagnosticListener.class);
          if (l != null) l.report(d);
        }
      };
    }
  }
}
