(component (import "[constructor]a" (func (result u32))))
