(component (import "foo:bar:baz/qux" (func)))
