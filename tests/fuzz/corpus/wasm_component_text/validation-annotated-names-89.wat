(component (import "[method]a.b" (func (param "self" u32))))
