(component (import "[static]a.b.c" (func)))
