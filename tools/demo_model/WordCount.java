import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;

// The file of the scripted demo session; the marks are its cursors.
public class WordCount {
    private final Map<String, Integer> counts = new HashMap<>();

    public void add(String word) {
        Integer old = counts.‸
    }

    public void addAll(String[] all) {
        for (int i = 0; i < all.length; i‸
    }

    public List<String> words() {
        List<String> result = new ArrayL‸
        result = new ArrayList<>();
        for (String w : counts.keySet()) {
            result.‸
        }
        return result;
    }

    public boolean isEmpty() {
        return counts.isEm‸
    }

    public int size() {
        ‸
    }

    public static void main(String[] args) {
        WordCount wc = new WordCount();
        for (String a : args) {
            wc.add(a);
        }
        System.out.‸
    }
}
