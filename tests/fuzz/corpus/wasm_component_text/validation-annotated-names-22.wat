(component (import "[constructor]a" (func)))
